#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/i_secret_store.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

// A host secret store kept in memory. It can be told to fail: with
// kReadsFail, Get reports the store as unreachable (returns false, leaves
// the value alone) while writes still work; with kThrows, every operation
// throws std::runtime_error("secret store unavailable"). One chosen write can
// fail alone (ThrowOnSet), or run the test's action first (DuringSet); the
// deletes of one chosen record can fail (ThrowOnDeleteOf).
// What it drops or replaces it wipes first.
class InMemorySecretStore : public ISecretStore {
 public:
  enum class FailMode { kNone, kReadsFail, kThrows };

  InMemorySecretStore() = default;
  ~InMemorySecretStore() override;
  InMemorySecretStore(const InMemorySecretStore&) = delete;
  InMemorySecretStore& operator=(const InMemorySecretStore&) = delete;

  void Set(std::string const& key, std::vector<std::uint8_t> const& value) override;
  // An absent key gives true and an empty value.
  bool Get(std::string const& key, std::vector<std::uint8_t>* value) override;
  void Delete(std::string const& key) override;

  void set_fail_mode(FailMode mode);
  // The nth Set from now (1: the next one) throws
  // std::runtime_error("secret store write failed") and stores nothing; the
  // others work. 0 disarms.
  void ThrowOnSet(std::size_t nth);
  // From now on, every Delete of `key` throws
  // std::runtime_error("secret store delete failed") and deletes nothing: a
  // store that refuses to remove one record. An empty key disarms.
  void ThrowOnDeleteOf(std::string key);
  // The nth Set from now (1: the next one) first runs `action` on the
  // calling thread (the host's), outside the store's lock, then stores as
  // usual: a host that calls into the library from inside a write.
  void DuringSet(std::size_t nth, std::function<void()> action);
  // The next Set of `key` first runs `action` likewise: a store slow to
  // write that one record, the host's thread held meanwhile.
  void DuringSetOf(std::string key, std::function<void()> action);
  // The next Get of `key` reads as usual, then runs `action` on the calling
  // thread, outside the store's lock, before it returns: another host
  // thread acting between a read and what the reader does with it.
  void AfterReadOf(std::string key, std::function<void()> action);
  // The next Delete first runs `action` on the calling thread, outside the
  // store's lock, then deletes as usual: a host that acts from inside a
  // delete, or answers it late.
  void DuringNextDelete(std::function<void()> action);
  std::optional<std::vector<std::uint8_t>> Value(std::string const& key) const;
  std::size_t size() const;
  // The names of the stored entries, in order.
  std::vector<std::string> Keys() const;
  // How many Set, Get and Delete calls arrived, failed ones included.
  std::size_t calls() const;
  // How many Get calls of `key` arrived, failed ones included.
  std::size_t ReadsOf(std::string const& key) const;

 private:
  void checkThrow() const;
  static void wipeValue(std::vector<std::uint8_t>& value);

  testing_util::HostSideTeardown host_side_;
  mutable std::mutex mutex_;
  FailMode fail_mode_ = FailMode::kNone;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  std::size_t calls_ = 0;
  std::map<std::string, std::size_t> reads_;
  std::size_t sets_until_throw_ = 0;
  std::string refused_delete_;
  std::size_t sets_until_action_ = 0;
  std::function<void()> set_action_;
  std::string key_action_key_;
  std::function<void()> key_action_;
  std::string read_action_key_;
  std::function<void()> read_action_;
  std::function<void()> delete_action_;
};

}  // namespace jexobase::testing
