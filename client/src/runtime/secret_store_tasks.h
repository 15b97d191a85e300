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

// A task that takes a secret out of the host's store. It still reaches the
// host while the queue is flushed at shutdown: a sign-out queues its
// records' deletions without waiting for them and tells the host it is
// done, so a deletion dropped then would leave the secret stored. A write
// is not flushed: one that lands after a sign-out would be worse than one
// lost.
class SecretStoreDeletion : public Task {
 public:
  bool IsFlushable() const final { return true; }
  bool CallsHostApp() const override { return false; }
};

class SecretStoreDeleteTask : public SecretStoreDeletion {
 public:
  explicit SecretStoreDeleteTask(std::string const& key);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SecretStoreDeleteTask"; }

 private:
  std::string key_;
};

}  // namespace jexobase
