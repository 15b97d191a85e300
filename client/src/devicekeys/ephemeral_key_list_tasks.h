#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"

namespace jexobase {

// Deletes the ephemeral device key `key` and takes it off the stored list
// `list` once the delete landed: a key the store refused to delete stays
// listed for a later sweep. A list left with no name is deleted.
class UnlistEphemeralDeviceKeyTask : public SecretStoreDeletion {
 public:
  UnlistEphemeralDeviceKeyTask(std::string list, std::string key);
  std::string GetType() const override { return "UnlistEphemeralDeviceKeyTask"; }

 private:
  bool deleteSecret(TaskInput const& input) override;
  std::string list_;
  std::string key_;
};

// Deletes every ephemeral device key the stored list `list` names, then the
// list: for a list whose keys no one may open again. The names of keys the
// store refused to delete stay listed for the next sweep.
class ForgetListedDeviceKeysTask : public Task {
 public:
  explicit ForgetListedDeviceKeysTask(std::string list);
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "ForgetListedDeviceKeysTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  std::string list_;
};

// What tells one device-key record from another, the record's SHA-256: a
// deletion holds it, not the record.
using RecordDigest = std::array<uint8_t, 32>;
RecordDigest DigestOfRecord(const std::vector<uint8_t>& record);

// The deletion of the device-key record `key` whose device the key server
// refused: a guest's, kept in the clear, leaves the list `list` too. It
// runs only while the record holds, as it starts, the record of digest
// `refused`. Its read and its delete are two host calls, which a write run
// on another host thread may come between: the tasks of a name are queued
// so that none runs while another does (UnconfirmedDevicePosts::Queue).
std::unique_ptr<Task> UnpostedDeviceKeyDeletion(std::string key, bool ephemeral, std::string list,
                                                const RecordDigest& refused);
// `deletion` of the record `key`, run only while the record holds, as it
// starts, the record of digest `refused`.
std::unique_ptr<Task> UnlessReplaced(std::unique_ptr<Task> deletion, std::string key,
                                     const RecordDigest& refused);

}  // namespace jexobase
