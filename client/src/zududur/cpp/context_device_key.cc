// The device-key slot of Context: the ground declares it, the toolkit that
// holds DeviceKey defines it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/client_exception.h"
#include "core/context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

void Context::SetDeviceKey(const DeviceKey& key) {
  auto copy = std::make_shared<const DeviceKey>(key);
  std::lock_guard<std::mutex> lock(mutex_);
  device_key_ = std::move(copy);
  key_source_.reset();
}

void Context::BindDeviceKey(const std::optional<DeviceKey>& key,
                            std::shared_ptr<const ReadKeySource> source) {
  std::shared_ptr<const DeviceKey> copy;
  if (key) copy = std::make_shared<const DeviceKey>(*key);
  std::lock_guard<std::mutex> lock(mutex_);
  device_key_ = std::move(copy);
  key_source_ = std::move(source);
}

bool Context::ReadKeySource::Settled::Overtakes(const Settled& earlier) const {
  if (rotations_begun == earlier.rotations_begun) return false;
  if (!key || !earlier.key) return key != earlier.key;
  return !(key->PublicSigningKey() == earlier.key->PublicSigningKey());
}

Context::ReadKeySource::Settled Context::SettleDeviceKey(const ReadKeySource::Settled* since) {
  std::shared_ptr<const ReadKeySource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key_source_) return ReadKeySource::Settled{device_key_};
    source = key_source_;
  }
  // The source may wait: it is asked with the lock released.
  ReadKeySource::Settled settled = source->SettledKey(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  // A key set meanwhile is the caller's choice, and stands.
  const bool carried = since == nullptr || settled.Overtakes(*since);
  if (carried && key_source_ == source) device_key_ = settled.key;
  return settled;
}

DeviceKey Context::GetDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) {
    throw ClientException(2002, std::string("GetDeviceKey") + ": " + "device key not set",
                          EXT_CODE_NONE);
  }
  return *device_key_;
}

std::optional<DeviceKey> Context::GetDeviceKeyAllowNone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) return std::nullopt;
  return *device_key_;
}

bool Context::HasDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_key_ != nullptr;
}

}  // namespace jexobase
