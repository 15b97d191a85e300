#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace jexobase {

// Takes the ephemeral device key `key` off the stored list `list`, once
// the key itself is deleted: a list names only keys still stored. A list
// left with no name is deleted.
class UnlistEphemeralDeviceKeyTask : public Task {
 public:
  UnlistEphemeralDeviceKeyTask(std::string list, std::string key);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "UnlistEphemeralDeviceKeyTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string list_;
  std::string key_;
};

// Deletes every ephemeral device key the stored list `list` names, then the
// list: for a list whose keys no one may open again.
class ForgetListedDeviceKeysTask : public Task {
 public:
  explicit ForgetListedDeviceKeysTask(std::string list);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "ForgetListedDeviceKeysTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string list_;
};

}  // namespace jexobase
