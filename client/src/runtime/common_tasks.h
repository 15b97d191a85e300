#pragma once

// Tasks of the callbacks every host app shares: log lines, error reports,
// the end of InitUserPersistentAuth, IPC messages and the device-approved
// notice. Log lines and error reports still reach the host while the queue
// is flushed at shutdown.

#include <string>
#include <vector>

#include "api/device_approved_info.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/log_level.h"
#include "runtime/task.h"

namespace jexobase {

class SendIPCMessageTask : public Task {
 public:
  explicit SendIPCMessageTask(std::string message);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SendIPCMessageTask"; }

 private:
  std::string message_;
};

class OnJexobaseLogTask : public Task {
 public:
  OnJexobaseLogTask(std::string line, LogLevel level);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnJexobaseLogTask"; }
  // A line of the host's log speaks for nobody: a peer's shadow may write one.
  bool CallsHostApp() const override { return false; }
  bool IsFlushable() const override { return true; }

 private:
  std::string line_;
  LogLevel level_;
};

class OnJexobaseErrorTask : public Task {
 public:
  explicit OnJexobaseErrorTask(ErrorDesc error);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnJexobaseErrorTask"; }
  bool IsFlushable() const override { return true; }

 private:
  ErrorDesc error_;
};

// Answers InitUserPersistentAuth with the strings of the call it answers.
class OnInitUserPersistentAuthTask : public Task {
 public:
  OnInitUserPersistentAuthTask(UserID user, std::string hardware_id, std::string access_token,
                               std::string key_server_address, bool success, std::string error);
  // Wipes its copy of the access token.
  ~OnInitUserPersistentAuthTask() override;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "OnInitUserPersistentAuthTask"; }

 private:
  UserID user_;
  std::string hardware_id_;
  std::string access_token_;
  std::string key_server_address_;
  bool success_;
  std::string error_;
};

// Tells the host app of the Context's source application (service, e-mail
// or voicemail) that the device has been approved.
class NotifyDeviceApprovedTask : public Task {
 public:
  NotifyDeviceApprovedTask();
  explicit NotifyDeviceApprovedTask(DeviceApprovedInfo info);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "NotifyDeviceApprovedTask"; }

 private:
  DeviceApprovedInfo info_;
};

}  // namespace jexobase
