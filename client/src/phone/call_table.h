#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phone/call.h"
#include "phone/phone.pb.h"
#include "phone/queued_key_packs.h"

namespace jexobase::phone {

// The runner's calls by session id, and the partner key packs that wait
// for theirs, under one lock: the host may make a phone call from any of
// its threads at any moment (a partner's message on its network thread
// while its main thread turns Heartbeat). The lock is held only over the
// tables, never over a call's method or anything of the host's; a call is
// handed out held, and lives on, ended, while a method of it runs.
class CallTable {
 public:
  // What became of a partner's pack for a session without a call.
  enum class Early { kQueued, kSessionEnded, kCallOn };

  // The session's call; null when none is on.
  std::shared_ptr<Call> Find(const std::string& session_id) const;
  // Stores `call` for the session; false, and nothing stored, when a call
  // of it is already on.
  bool Start(const std::string& session_id, std::shared_ptr<Call> call);
  // The pack queued for the session, taken out for its call just started
  // (QueuedKeyPacks::Take).
  std::optional<::phone::ParticipantKeyPack> TakeQueued(const std::string& session_id,
                                                        std::int64_t now);
  // Queues a partner's pack for the session when no call of it is on
  // (QueuedKeyPacks::Put, which throws what it refuses).
  Early Queue(const std::string& session_id, const ::phone::ParticipantKeyPack& pkp,
              std::int64_t now);
  // The host ended the session (QueuedKeyPacks::End): its call, taken out,
  // null when none was on.
  std::shared_ptr<Call> End(const std::string& session_id, std::int64_t now);
  std::vector<std::string> SessionIDs() const;
  void Expire(std::int64_t now);
  // Forgets the waiting packs and the ended sessions; the calls are ended
  // one by one.
  void ClearQueued();
  std::size_t QueuedCount() const;
  std::size_t EndedCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  QueuedKeyPacks queued_;
};

}  // namespace jexobase::phone
