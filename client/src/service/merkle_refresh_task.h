#pragma once

#include <memory>
#include <string>

#include "core/labeling_logger.h"
#include "runtime/background_task/background_task_settings.h"
#include "runtime/background_task/i_background_task.h"
#include "runtime/contextified.h"
#include "runtime/localstorage/sqlite_kv_store.h"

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
  // Neither is owned; both must outlive the task. The user's database must
  // be open: the reminder's record lives in its permanent table.
  MerkleRefreshTask(GlobalContext* gctx, DeviceKeyProvider* provider);
  ~MerkleRefreshTask() override;

  background_task::BackgroundTaskSettings Settings() const override;
  // Reloads the user's own chain from the key server, then rotates the
  // device key when it is due. A user without chain ends the run, unless the
  // device key record shows this device on it: then the run fails, logged,
  // with why the stored state is unknown (NoChainToADeviceOnIt).
  void Run(const std::shared_ptr<Context>& ctx) override;
  // Rotates this device's key once it is 365 days old, counted from its last
  // rotation or else from the device's addition; a failed rotation is logged
  // and thrown on.
  void rotateDeviceKeyIfNeeded(const std::shared_ptr<Context>& ctx,
                               const std::shared_ptr<const User>& user) const;
  // Asks the host to have a backup key made when the user has one active
  // device, at least 5 days old, and was not reminded at the user's present
  // total device count. No active device at all throws std::out_of_range.
  void notifyNeedBackupKey(const std::shared_ptr<Context>& ctx,
                           const std::shared_ptr<const User>& user) const;

 private:
  DeviceKeyProvider* provider_;
  const background_task::BackgroundTaskSettings settings_{kMerkleRefreshTaskName, 21600, 3600};
  const localstorage::Permanent kv_store_;
};

// Where the reminder's de-duplication record of this user and device lies.
std::string needBackupKeyNotificationStorageKey(GlobalContext* gctx);

}  // namespace jexobase
