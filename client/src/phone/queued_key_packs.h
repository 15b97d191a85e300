#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "phone/ended_sessions.h"
#include "phone/phone.pb.h"

namespace jexobase::phone {

// The partner key packs that came before the host started their call, by
// session id: one per session, the latest. A partner whose calls are never
// started costs a bounded amount: a pack waits at most kLifetime, holds at
// most kMaxPackBytes, and at most kCapacity packs wait at once.
//
// Nothing in a pack tells its sender apart before its call checks it: the
// pack names neither user nor device, and the device key it announces is
// the sender's own choice. So a pack keeps its place until its call takes
// it, its session ends or it expires, and a pack for a new session that
// finds the queue full is refused: packs for sessions that are never
// started cannot push out the pack of a call that rang before them, and
// once they stop coming, they are gone within kLifetime.
//
// A pack that comes for a session the host ended within kLifetime is late
// for that call, not early for another: it is not queued, so that a call
// started later under the same session id never takes up the ended one's
// pack. The ended sessions are held under the same bounds.
//
// Times are the caller's monotonic clock, in nanoseconds. Not synchronised:
// its owner (CallTable) serialises every call.
class QueuedKeyPacks {
 public:
  // Longer than a call rings before the host answers it.
  static constexpr std::chrono::seconds kLifetime{120};
  // More calls than a device is offered at once.
  static constexpr std::size_t kCapacity = 16;
  // Many times a genuine pack, whose spare fields a later release may fill.
  static constexpr std::size_t kMaxPackBytes = 4096;

  // Queues `pkp` for the session in place of one queued before; false, and
  // nothing queued, when the host ended the session. Throws, and leaves the
  // queue as it was, for a pack larger than kMaxPackBytes, and for a pack of
  // a session not queued when kCapacity packs wait.
  bool Put(const std::string& session_id, const ::phone::ParticipantKeyPack& pkp,
           std::int64_t now);
  // A call starts for the session: its pack, taken out (none when it was
  // never queued or has expired), and the session no longer counts as ended.
  std::optional<::phone::ParticipantKeyPack> Take(const std::string& session_id, std::int64_t now);
  // The host ended the session, whether or not its call was started: its
  // pack goes, and one coming for it later is not queued.
  void End(const std::string& session_id, std::int64_t now);
  // Drops every pack, and forgets every ended session, past kLifetime.
  void Expire(std::int64_t now);
  void Clear();
  std::size_t Size() const { return packs_.size(); }
  // How many ended sessions are remembered.
  std::size_t EndedCount() const { return ended_.Size(); }

 private:
  struct Queued {
    ::phone::ParticipantKeyPack pkp;
    std::int64_t queued_at = 0;
  };
  static bool expired(const Queued& queued, std::int64_t now);

  std::map<std::string, Queued> packs_;
  EndedSessions ended_{kCapacity, kLifetime};
};

}  // namespace jexobase::phone
