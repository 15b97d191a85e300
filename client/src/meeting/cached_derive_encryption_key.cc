#include "meeting/cached_derive_encryption_key.h"

#include <algorithm>
#include <boost/container_hash/hash.hpp>

#include "client/meeting_crypto.pb.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/key_derivation.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

CachedDeriveEncryptionKeyCacheKey::CachedDeriveEncryptionKeyCacheKey(
    CachedDeriveEncryptionKeyCacheKeyView const& view)
    : meeting_key(view.meeting_key.begin(), view.meeting_key.end()),
      meeting_id(view.meeting_id),
      meeting_uuid(view.meeting_uuid),
      sender(view.sender.begin(), view.sender.end()),
      selector(view.selector) {}

CachedDeriveEncryptionKeyCacheKey::~CachedDeriveEncryptionKeyCacheKey() {
  jexobox::util::wipe_bytes(meeting_key.data(), meeting_key.size());
}

bool operator==(CachedDeriveEncryptionKeyCacheKey const& a,
                CachedDeriveEncryptionKeyCacheKey const& b) {
  return CachedDeriveEncryptionKeyCacheKeyEqual()(a.view(), b.view());
}

std::size_t CachedDeriveEncryptionKeyCacheKeyHash::operator()(
    CachedDeriveEncryptionKeyCacheKeyView const& key) const noexcept {
  std::size_t seed = 0;
  boost::hash_combine(seed, boost::hash_range(key.meeting_key.begin(), key.meeting_key.end()));
  boost::hash_combine(seed, boost::hash_range(key.sender.begin(), key.sender.end()));
  boost::hash_combine(seed, key.selector);
  return seed;
}

bool CachedDeriveEncryptionKeyCacheKeyEqual::operator()(
    CachedDeriveEncryptionKeyCacheKeyView const& a,
    CachedDeriveEncryptionKeyCacheKeyView const& b) const noexcept {
  auto same = [](gsl::span<const uint8_t> x, gsl::span<const uint8_t> y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  return same(a.meeting_key, b.meeting_key) && a.meeting_id == b.meeting_id &&
         a.meeting_uuid == b.meeting_uuid && same(a.sender, b.sender) && a.selector == b.selector;
}

CachedDeriveEncryptionKey::CachedDeriveEncryptionKey(std::size_t capacity) : capacity_(capacity) {
  cache_.max_load_factor(1.0F);
}

CachedDeriveEncryptionKey& CachedDeriveEncryptionKey::Get() {
  // Never destroyed: media threads may still call in during process exit.
  static auto* instance = new CachedDeriveEncryptionKey();
  return *instance;
}

CachedDeriveEncryptionKey::SecretKey CachedDeriveEncryptionKey::Do(
    std::vector<uint8_t> const& meeting_key, std::string const& meeting_id,
    std::string const& meeting_uuid, MeetingUserID const& sender, uint32_t const& selector) {
  return Do(gsl::span<const uint8_t>(meeting_key.data(), meeting_key.size()), meeting_id,
            meeting_uuid, gsl::span<const uint8_t>(sender.data(), sender.size()), selector);
}

CachedDeriveEncryptionKey::SecretKey CachedDeriveEncryptionKey::Do(
    gsl::span<const uint8_t> meeting_key, std::string_view meeting_id,
    std::string_view meeting_uuid, gsl::span<const uint8_t> sender, uint32_t selector) {
  const CachedDeriveEncryptionKeyCacheKeyView inputs{meeting_key, meeting_id, meeting_uuid, sender,
                                                     selector};
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return deriveEncryptionKey(inputs);
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{busy_};

  auto it = cache_.find(inputs);
  if (it == cache_.end()) {
    SecretKey derived = deriveEncryptionKey(inputs);
    if (cache_.size() >= capacity_) {
      cache_.clear();
    }
    it = cache_.emplace(CachedDeriveEncryptionKeyCacheKey(inputs), derived).first;
  }
  return it->second;
}

CachedDeriveEncryptionKey::SecretKey CachedDeriveEncryptionKey::deriveEncryptionKey(
    CachedDeriveEncryptionKeyCacheKeyView const& inputs) {
  MeetingDesc description{std::string(inputs.meeting_id), std::string(inputs.meeting_uuid),
                          MeetingType::MASTER};
  const auto salt = sessionKeyWoof(description, inputs.sender, inputs.selector);
  auto derived = jexobox::encryption::symmetric::zududur_derive_key(inputs.meeting_key, salt,
                                                                    CtxStrEncryptionKeySessionKey);
  SecretKey key;
  static_cast<std::array<uint8_t, 32>&>(key) = derived;
  jexobox::util::wipe_bytes(derived.data(), derived.size());
  return key;
}

std::array<uint8_t, 32> CachedDeriveEncryptionKey::sessionKeyWoof(MeetingDesc const& description,
                                                                  gsl::span<const uint8_t> sender,
                                                                  uint32_t const& selector) {
  ::client::SessionKeyWOOF record;
  record.set_meeting_id(description.meeting_id);
  record.set_meeting_uuid(description.meeting_uuid);
  record.set_sender_meeting_user_id(std::string(sender.begin(), sender.end()));
  record.set_session_selector(selector);
  return WoofDigest(record);
}

}  // namespace jexobase
