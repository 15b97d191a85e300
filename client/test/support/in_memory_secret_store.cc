#include "support/in_memory_secret_store.h"

#include <stdexcept>
#include <utility>

#include "support/call_log.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

void InMemorySecretStore::checkThrow() const {
  if (fail_mode_ == FailMode::kThrows) throw std::runtime_error("secret store unavailable");
}

void InMemorySecretStore::Set(std::string const& key, std::vector<std::uint8_t> const& value) {
  CheckNoLibraryMutexHeldForCallback("Set");
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sets_until_action_ != 0 && --sets_until_action_ == 0) action = std::move(set_action_);
  }
  if (action) action();
  testing_util::WatchSecret(testing_util::SecretKind::kStoredSecret, value);
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  checkThrow();
  if (sets_until_throw_ != 0 && --sets_until_throw_ == 0) {
    throw std::runtime_error("secret store write failed");
  }
  values_[key] = value;
}

bool InMemorySecretStore::Get(std::string const& key, std::vector<std::uint8_t>* value) {
  CheckNoLibraryMutexHeldForCallback("Get");
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  checkThrow();
  if (fail_mode_ == FailMode::kReadsFail) return false;
  auto it = values_.find(key);
  if (value != nullptr) *value = it == values_.end() ? std::vector<std::uint8_t>{} : it->second;
  return true;
}

void InMemorySecretStore::Delete(std::string const& key) {
  CheckNoLibraryMutexHeldForCallback("Delete");
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  checkThrow();
  values_.erase(key);
}

InMemorySecretStore::~InMemorySecretStore() { host_side_.Enter(); }

void InMemorySecretStore::set_fail_mode(FailMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_mode_ = mode;
}

void InMemorySecretStore::ThrowOnSet(std::size_t nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  sets_until_throw_ = nth;
}

void InMemorySecretStore::DuringSet(std::size_t nth, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  sets_until_action_ = nth;
  set_action_ = std::move(action);
}

std::optional<std::vector<std::uint8_t>> InMemorySecretStore::Value(std::string const& key) const {
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::size_t InMemorySecretStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.size();
}

std::vector<std::string> InMemorySecretStore::Keys() const {
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& entry : values_) keys.push_back(entry.first);
  return keys;
}

std::size_t InMemorySecretStore::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace jexobase::testing
