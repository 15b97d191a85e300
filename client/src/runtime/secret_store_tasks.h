#pragma once

// The tasks that write and delete entries of the host's secret store on the
// host's main thread, through the Manager's wrapper (which adds the
// development prefix and logs the access). A producer that must know when a
// write is done waits on SetupOnTaskHandled.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace jexobase {

class SecretStoreSetTask : public Task {
 public:
  SecretStoreSetTask(std::string const& key, std::vector<uint8_t> const& value);
  ~SecretStoreSetTask() override;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SecretStoreSetTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string key_;
  std::vector<uint8_t> value_;
};

class SecretStoreDeleteTask : public Task {
 public:
  explicit SecretStoreDeleteTask(std::string const& key);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SecretStoreDeleteTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string key_;
};

}  // namespace jexobase
