/*
 * Finds prepared AES keys in a small table the calling thread owns, so no lock is taken on the
 * table. Get asks Find first and derives a key only on a miss, overwriting the entry used longest
 * ago. Both return through use, which stamps the entry and makes it the first one tried next time.
 */
#include "meeting/prepared_session_keys.h"

#include "meeting/cached_derive_encryption_key.h"
#include "meeting/same_sender.h"

namespace jexobase {

PreparedSessionKeys& PreparedSessionKeys::ForThisThread() {
  thread_local PreparedSessionKeys keys;
  return keys;
}

bool PreparedSessionKeys::Entry::holds(SessionKeyInputs::Addresses const& wanted_inputs,
                                       gsl::span<const std::uint8_t> wanted_sender,
                                       std::uint32_t wanted_selector) const noexcept {
  // Testing prepared first keeps an entry that was never filled, or was emptied by a failed Get,
  // from matching.
  return prepared && selector == wanted_selector && inputs.sameObjectsAs(wanted_inputs) &&
         sameSender(sender, wanted_sender);
}

PreparedSessionKeys::PreparedKey* PreparedSessionKeys::Find(
    SessionKeyInputs::Addresses const& inputs, gsl::span<const std::uint8_t> sender,
    std::uint32_t selector) {
  // A media thread mostly sends or receives one stream at a time.
  if (entries_[latest_].holds(inputs, sender, selector)) return &use(entries_[latest_]);
  for (Entry& entry : entries_) {
    if (entry.holds(inputs, sender, selector)) return &use(entry);
  }
  return nullptr;
}

PreparedSessionKeys::PreparedKey& PreparedSessionKeys::Get(SessionKeyInputs const& inputs,
                                                           gsl::span<const std::uint8_t> sender,
                                                           std::uint32_t selector) {
  if (PreparedKey* held = Find(inputs.addresses(), sender, selector)) return *held;
  // Stamps start at 1 and an unfilled entry has 0, so empty entries are taken before a held key is
  // replaced.
  Entry* oldest = &entries_.front();
  for (Entry& entry : entries_) {
    if (entry.last_use < oldest->last_use) oldest = &entry;
  }
  // Derived before the entry is touched: if this throws, the old key stays usable.
  const auto session_key = CachedDeriveEncryptionKey::Get().Do(
      *inputs.key, *inputs.meeting_id, *inputs.meeting_uuid, sender, selector);
  // Emptied first, so that a failure on the way leaves no entry that could
  // match with a key it does not hold.
  oldest->prepared.reset();
  oldest->inputs = inputs;
  oldest->sender.assign(sender.begin(), sender.end());
  oldest->selector = selector;
  oldest->prepared.emplace(session_key);
  return use(*oldest);
}

PreparedSessionKeys::PreparedKey& PreparedSessionKeys::use(Entry& entry) {
  entry.last_use = ++uses_;
  // The index comes from the address, so entry must be an element of entries_.
  latest_ = static_cast<std::size_t>(&entry - entries_.data());
  return *entry.prepared;
}

}  // namespace jexobase
