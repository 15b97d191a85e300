#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "phone/phone.pb.h"

namespace jexobase::phone {

// The partner key packs that came before the host started their call, by
// session id: one per session, the latest. A partner whose calls are never
// started costs a bounded amount: a pack waits at most kLifetime, and at
// most kCapacity packs wait at once, the oldest giving way to a new one.
// Times are the caller's monotonic clock, in nanoseconds. Not synchronised:
// its owner touches it on one thread at a time.
class QueuedKeyPacks {
 public:
  // Longer than a call rings before the host answers it.
  static constexpr std::chrono::seconds kLifetime{120};
  // More calls than a device is offered at once.
  static constexpr std::size_t kCapacity = 16;

  // Queues `pkp` for the session in place of one queued before.
  void Put(const std::string& session_id, const ::phone::ParticipantKeyPack& pkp, std::int64_t now);
  // The session's pack, taken out; none when it was never queued or has
  // expired.
  std::optional<::phone::ParticipantKeyPack> Take(const std::string& session_id, std::int64_t now);
  void Erase(const std::string& session_id);
  // Drops every pack that has waited kLifetime.
  void Expire(std::int64_t now);
  void Clear();
  std::size_t Size() const { return packs_.size(); }

 private:
  struct Queued {
    ::phone::ParticipantKeyPack pkp;
    std::int64_t queued_at = 0;
  };
  static bool expired(const Queued& queued, std::int64_t now);

  std::map<std::string, Queued> packs_;
};

}  // namespace jexobase::phone
