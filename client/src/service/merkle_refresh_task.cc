#include "service/merkle_refresh_task.h"

// PLACEHOLDER: background-task owner fills this file in.

namespace jexobase {

MerkleRefreshTask::MerkleRefreshTask(GlobalContext* gctx, DeviceKeyProvider* provider)
    : Contextified(gctx), LabelingLogger(nullptr, "MerkleRefreshTask"), provider_(provider) {}
MerkleRefreshTask::~MerkleRefreshTask() = default;
background_task::BackgroundTaskSettings MerkleRefreshTask::Settings() const {
  return {kMerkleRefreshTaskName, 21600, 3600};
}
void MerkleRefreshTask::Run(const std::shared_ptr<Context>&) {}
void MerkleRefreshTask::rotateDeviceKeyIfNeeded(const std::shared_ptr<Context>&,
                                                const std::shared_ptr<const User>&) const {}
void MerkleRefreshTask::notifyNeedBackupKey(const std::shared_ptr<Context>&,
                                            const std::shared_ptr<const User>&) const {}
std::string needBackupKeyNotificationStorageKey(GlobalContext*) { return {}; }

}  // namespace jexobase
