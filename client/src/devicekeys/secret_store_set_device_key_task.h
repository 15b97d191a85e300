#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/user_id.h"
#include "core/protocol_constants.h"
#include "runtime/task.h"

namespace jexobase {

// Writes a device key. An ephemeral key's name is also recorded in the
// stored list of ephemeral device keys that the writer names: the device's
// own (kSSKEphemeralKeys), or one the writer keeps of its own. Each writer
// names it, so that none lists its keys in the device's own by default.
// The device's own list is trimmed: once it holds more than 50 names, the
// 25 oldest keys are deleted from the store and from the list (the device
// runs as the newest). A writer's own list is never trimmed: each of its
// keys may be a live device's, and its writer removes each one as that
// device goes.
class SecretStoreSetDeviceKeyTask : public Task {
 public:
  SecretStoreSetDeviceKeyTask(std::string const& key, UserID const& user,
                              std::string const& hardware_id, std::vector<uint8_t> const& key_bytes,
                              bool ephemeral, std::string ephemeral_list);
  ~SecretStoreSetDeviceKeyTask() override;
  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override;
  std::string GetType() const override { return "SecretStoreSetDeviceKeyTask"; }
  bool CallsHostApp() const override { return false; }

 private:
  void recordEphemeralKey(TaskInput const& input) const;

  std::string key_;
  UserID user_;
  std::string hardware_id_;
  std::vector<uint8_t> key_bytes_;
  bool ephemeral_;
  std::string ephemeral_list_;
};

}  // namespace jexobase
