/*
 * Keeps secrets in a map behind one mutex and lets a test place failures and actions around chosen
 * calls. Set and Delete take a due action out under the lock, run it unlocked, then lock again to
 * count the call, apply the failure checks and change the map; Get reads first and runs its action
 * last. Actions and the nth-write failure fire once, while the fail mode and the refused delete
 * last until changed.
 */
#include "support/in_memory_secret_store.h"

#include <stdexcept>
#include <utility>

#include "support/call_log.h"
#include "support/freed_secret_watch.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {

InMemorySecretStore::~InMemorySecretStore() {
  host_side_.Enter();
  // The map releases its buffers only after this body, so this is the last chance to wipe them.
  for (auto& entry : values_) wipeValue(entry.second);
}

// A value dropped or replaced is wiped first, as a host's store keeps its
// secrets: what a freed-memory watch finds is then the library's copy.
void InMemorySecretStore::wipeValue(std::vector<std::uint8_t>& value) {
  jexobox::util::wipe_bytes(value.data(), value.size());
}

// Call with mutex_ held: it reads fail_mode_ without locking, and the mutex is not recursive.
void InMemorySecretStore::checkThrow() const {
  if (fail_mode_ == FailMode::kThrows) throw std::runtime_error("secret store unavailable");
}

void InMemorySecretStore::Set(std::string const& key, std::vector<std::uint8_t> const& value) {
  CheckNoLibraryMutexHeldForCallback("Set");
  std::function<void()> action;
  std::function<void()> key_action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Armed with 2, the first Set leaves 1 and the second reaches 0 and takes the action. The test
    // for 0 keeps a disarmed counter from wrapping round.
    if (sets_until_action_ != 0 && --sets_until_action_ == 0) action = std::move(set_action_);
    if (key_action_ && key == key_action_key_) key_action = std::exchange(key_action_, nullptr);
  }
  // Run without the lock, so an action may call back into this store without deadlocking.
  if (action) action();
  if (key_action) key_action();
  testing_util::WatchSecret(testing_util::SecretKind::kStoredSecret, value);
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  checkThrow();
  // Writes already refused by kThrows do not advance this countdown, though they do advance the
  // one for actions above.
  if (sets_until_throw_ != 0 && --sets_until_throw_ == 0) {
    throw std::runtime_error("secret store write failed");
  }
  std::vector<std::uint8_t>& stored = values_[key];
  // Wiped before the assignment, which may free the old buffer. For a new key, the entry was just
  // created empty and there is nothing to wipe.
  wipeValue(stored);
  stored = value;
}

bool InMemorySecretStore::Get(std::string const& key, std::vector<std::uint8_t>* value) {
  CheckNoLibraryMutexHeldForCallback("Get");
  std::function<void()> read_action;
  {
    const testing_util::HostSide host;
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    ++reads_[key];
    checkThrow();
    // Leaves before the action is taken, so a failed read does not use up AfterReadOf.
    if (fail_mode_ == FailMode::kReadsFail) return false;
    auto it = values_.find(key);
    if (value != nullptr) *value = it == values_.end() ? std::vector<std::uint8_t>{} : it->second;
    if (read_action_ && key == read_action_key_) read_action = std::exchange(read_action_, nullptr);
  }
  if (read_action) read_action();
  return true;
}

void InMemorySecretStore::Delete(std::string const& key) {
  CheckNoLibraryMutexHeldForCallback("Delete");
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken whatever the key, and spent even if the delete then throws.
    action = std::exchange(delete_action_, nullptr);
  }
  if (action) action();
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  checkThrow();
  if (!refused_delete_.empty() && key == refused_delete_) {
    throw std::runtime_error("secret store delete failed");
  }
  if (const auto it = values_.find(key); it != values_.end()) {
    wipeValue(it->second);
    values_.erase(it);
  }
}

void InMemorySecretStore::set_fail_mode(FailMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_mode_ = mode;
}

void InMemorySecretStore::ThrowOnSet(std::size_t nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  sets_until_throw_ = nth;
}

void InMemorySecretStore::ThrowOnDeleteOf(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_delete_ = std::move(key);
}

void InMemorySecretStore::DuringNextDelete(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  delete_action_ = std::move(action);
}

void InMemorySecretStore::DuringSet(std::size_t nth, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  sets_until_action_ = nth;
  set_action_ = std::move(action);
}

void InMemorySecretStore::DuringSetOf(std::string key, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_action_key_ = std::move(key);
  key_action_ = std::move(action);
}

void InMemorySecretStore::AfterReadOf(std::string key, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_action_key_ = std::move(key);
  read_action_ = std::move(action);
}

// Bypasses the fail mode and the call counts, and tells an absent key (nullopt) from a stored
// empty value, which Get does not.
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

std::size_t InMemorySecretStore::ReadsOf(std::string const& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = reads_.find(key);
  return it == reads_.end() ? 0 : it->second;
}

}  // namespace jexobase::testing
