#pragma once

#include <memory>
#include <string>

#include "core/labeling_logger.h"
#include "runtime/background_task/background_task_settings.h"
#include "runtime/background_task/i_background_task.h"
#include "runtime/contextified.h"

namespace jexobase {

class DeviceKeyProvider;
class User;

inline const std::string kMerkleRefreshTaskName = "MerkleRefresh";

// The service user's periodic chain refresh: reloads the user's own chain
// with the latest state forced, and rotates this device's key once it is a
// year old. Also decides the single-device backup-key reminder.
class MerkleRefreshTask : public Contextified,
                          public LabelingLogger,
                          public background_task::IBackgroundTask {
 public:
  // Neither is owned; both must outlive the task.
  MerkleRefreshTask(GlobalContext* gctx, DeviceKeyProvider* provider);
  ~MerkleRefreshTask() override;

  background_task::BackgroundTaskSettings Settings() const override;
  void Run(const std::shared_ptr<Context>& ctx) override;
  void rotateDeviceKeyIfNeeded(const std::shared_ptr<Context>& ctx,
                               const std::shared_ptr<const User>& user) const;
  void notifyNeedBackupKey(const std::shared_ptr<Context>& ctx,
                           const std::shared_ptr<const User>& user) const;

 private:
  DeviceKeyProvider* provider_;
};

// Where the reminder's de-duplication record of this user and device lies.
std::string needBackupKeyNotificationStorageKey(GlobalContext* gctx);

}  // namespace jexobase
