#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <gsl/span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_user_id.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

// The inputs of one media-key derivation over borrowed bytes: what a packet
// looks the cache up with, so that a hit copies nothing.
struct CachedDeriveEncryptionKeyCacheKeyView {
  gsl::span<const uint8_t> meeting_key;
  std::string_view meeting_id;
  std::string_view meeting_uuid;
  gsl::span<const uint8_t> sender;
  uint32_t selector;
};

// The inputs of one media-key derivation, owned. The meeting key is secret
// and is wiped when the key goes away.
struct CachedDeriveEncryptionKeyCacheKey {
  explicit CachedDeriveEncryptionKeyCacheKey(CachedDeriveEncryptionKeyCacheKeyView const& view);
  CachedDeriveEncryptionKeyCacheKey(CachedDeriveEncryptionKeyCacheKey const&) = default;
  CachedDeriveEncryptionKeyCacheKey(CachedDeriveEncryptionKeyCacheKey&&) = default;
  CachedDeriveEncryptionKeyCacheKey& operator=(CachedDeriveEncryptionKeyCacheKey const&) = delete;
  CachedDeriveEncryptionKeyCacheKey& operator=(CachedDeriveEncryptionKeyCacheKey&&) = delete;
  ~CachedDeriveEncryptionKeyCacheKey();

  CachedDeriveEncryptionKeyCacheKeyView view() const {
    return {meeting_key, meeting_id, meeting_uuid, sender, selector};
  }

  std::vector<uint8_t> meeting_key;
  std::string meeting_id;
  std::string meeting_uuid;
  std::vector<uint8_t> sender;
  uint32_t selector;

  friend bool operator==(CachedDeriveEncryptionKeyCacheKey const& a,
                         CachedDeriveEncryptionKeyCacheKey const& b);
};

// Hash and equality for both forms, so that the map is searched by view.
struct CachedDeriveEncryptionKeyCacheKeyHash {
  using is_transparent = void;
  // The two strings take part only in equality.
  std::size_t operator()(CachedDeriveEncryptionKeyCacheKeyView const& key) const noexcept;
  std::size_t operator()(CachedDeriveEncryptionKeyCacheKey const& key) const noexcept {
    return (*this)(key.view());
  }
};

struct CachedDeriveEncryptionKeyCacheKeyEqual {
  using is_transparent = void;
  bool operator()(CachedDeriveEncryptionKeyCacheKeyView const& a,
                  CachedDeriveEncryptionKeyCacheKeyView const& b) const noexcept;
  template <typename A, typename B>
  bool operator()(A const& a, B const& b) const noexcept {
    return (*this)(viewOf(a), viewOf(b));
  }

 private:
  static CachedDeriveEncryptionKeyCacheKeyView viewOf(CachedDeriveEncryptionKeyCacheKey const& k) {
    return k.view();
  }
  static CachedDeriveEncryptionKeyCacheKeyView viewOf(
      CachedDeriveEncryptionKeyCacheKeyView const& k) {
    return k;
  }
};

// The process-wide cache of per-sender media keys. Media threads call Do for
// every packet; one of them at a time uses the cache, any other derives its
// key itself instead of waiting. The cache holds at most kCapacity keys:
// forged packets name senders and selectors at will, so the insert that
// would pass the cap first empties it (wiping every key); results are the
// same either way.
class CachedDeriveEncryptionKey {
 public:
  using SecretKey = jexobox::encryption::symmetric::SecretKey;

  static constexpr std::size_t kCapacity = 65536;

  // The one instance, made on first use and kept until the process ends.
  static CachedDeriveEncryptionKey& Get();

  // The media key of `sender` and `selector` under the meeting key of one
  // generation: HKDF-SHA-256 of the meeting key, salted with the WOOF hash
  // of the meeting's two ids, the sender and the selector. A meeting key
  // shorter than 32 bytes throws, and nothing is cached then.
  SecretKey Do(std::vector<uint8_t> const& meeting_key, std::string const& meeting_id,
               std::string const& meeting_uuid, MeetingUserID const& sender,
               uint32_t const& selector);
  // The same over borrowed bytes; allocates nothing when the key is cached.
  SecretKey Do(gsl::span<const uint8_t> meeting_key, std::string_view meeting_id,
               std::string_view meeting_uuid, gsl::span<const uint8_t> sender, uint32_t selector);

 protected:
  // Tests make private instances with a small cap.
  explicit CachedDeriveEncryptionKey(std::size_t capacity = kCapacity);
  std::size_t cachedKeyCount() const { return cache_.size(); }

 private:
  static SecretKey deriveEncryptionKey(CachedDeriveEncryptionKeyCacheKeyView const& inputs);
  static std::array<uint8_t, 32> sessionKeyWoof(MeetingDesc const& description,
                                                gsl::span<const uint8_t> sender,
                                                uint32_t const& selector);

  const std::size_t capacity_;
  std::atomic<bool> busy_{false};
  std::unordered_map<CachedDeriveEncryptionKeyCacheKey, SecretKey,
                     CachedDeriveEncryptionKeyCacheKeyHash, CachedDeriveEncryptionKeyCacheKeyEqual>
      cache_;
};

}  // namespace jexobase
