#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/i_bulletin_board_listener.h"
#include "api/i_jexo_meeting_app.h"
#include "support/call_log.h"

namespace jexobase::testing {

// A meeting host app with an in-memory bulletin board and store of meeting
// values. PostToBoard appends to the board, PostToUser keeps the item with
// its target apart from the board, GetFromBoard returns the board's items
// that match every field the filter sets, in posting order. PostPKP, PostIST,
// BroadcastToBoard and GetMeetingValues keep their defaults, so they reach
// the board and the store through PostToBoard and GetMeetingValue as the
// library's defaults make them. GetMeetingValue of an absent key gives an
// empty value. Participants' roles are unknown unless set.
//
// Like a host, it reports every applied meeting-value write, the stored bytes
// with their version byte, to each registered listener (one per participant
// sharing the meeting), on the writing thread and without its lock held. A
// compare-and-set applies only while the stored value equals the previous
// one. Faults injected per key withhold an echo, lose a write or refuse a
// compare-and-set.
//
// Every call is also recorded in log() under its own name: "PostToBoard"
// (value: the item), "PostToUser" (value: DirectPost), "GetFromBoard" (ids:
// the filter's category or ""; value: an optional author), "SetMeetingValue" (ids: the key; value:
// the bytes), "SetMeetingValueIfPrevious" for the three-argument form (ids: the key; value: the
// previous bytes, then "SetMeetingValue" when the write applies), "GetMeetingValue",
// "DeleteMeetingValue(s)", and the notifications with their argument.
class FakeMeetingApp : public IJexoMeetingApp {
 public:
  enum class WriteFault {
    // Applied, but its echo waits for ReleaseWithheldEchoes.
    kWithholdEcho,
    // Neither applied nor echoed.
    kLoseWrite,
    // The key's next compare-and-set is refused even when it matches; plain
    // writes pass this fault by.
    kRefuseCompareAndSet,
  };

  struct DirectPost {
    BulletinBoardItem item;
    MeetingParticipant target;
  };

  void PostToBoard(BulletinBoardItem const& item) override;
  void PostToUser(BulletinBoardItem const& item, MeetingParticipant const& target) override;
  std::vector<BulletinBoardItem> GetFromBoard(BulletinBoardFilter const& filter) override;
  // GetFromBoard as `reader` reads it (logged the same): the board's items,
  // then those posted to `reader` alone, which the host keeps too.
  std::vector<BulletinBoardItem> GetFromBoardAs(BulletinBoardFilter const& filter,
                                                MeetingParticipant const* reader);

  void OnKeyRotation(std::uint32_t const& generation, std::uint64_t const& duration_ms) override;
  void OnMeetingKeyReady() override;
  void OnLeaderSecurityCodeChanged() override;
  void OnParticipantInfoChanged(ParticipantInfo const& info) override;
  void OnMeetingLockChanged(bool locked) override;
  void OnMeetingAborted(std::string const& message) override;
  void OnParticipantRejected(MeetingParticipant const& participant) override;
  void OnIdentityAttestationPostResultForMeeting(
      ErrorOrResult<IdentityAttestationPostResult> const& result) override;
  void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value) override;
  void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value,
                       std::vector<std::uint8_t> const& previous_value) override;
  std::vector<std::uint8_t> GetMeetingValue(std::string const& key) override;
  // Recorded as one host call, then read key by key as the default reads.
  std::vector<std::vector<std::uint8_t>> GetMeetingValues(
      std::vector<std::string> const& keys) override;
  void DeleteMeetingValue(std::string const& key) override;
  void DeleteMeetingValues(std::vector<std::string> const& keys) override;
  ParticipantRoles GetParticipantRoles(MeetingParticipant const& participant) override;
  void SendMCMCryptoSessionMessage(std::uint64_t const& crypto_session_id,
                                   std::string const& message) override;

  // The board's items in posting order, those let go included.
  std::vector<BulletinBoardItem> Board() const;
  // The host lets the board items `author` posted go, as a server does with
  // those of a participant gone: no read returns them any more.
  void LetGoPostsOf(MeetingParticipant const& author);
  // Reads return them again, as from a host whose reads only left them out.
  void ShowPostsOfAgain(MeetingParticipant const& author);
  std::vector<DirectPost> DirectPosts() const;
  std::optional<std::vector<std::uint8_t>> Value(std::string const& key) const;
  // The keys of each GetMeetingValues call, in order: one entry a host
  // call, however many keys it reads.
  std::vector<std::vector<std::string>> ValueReadCalls() const;
  // The store as a test sets it up: `value` held under `key`, or the keys
  // dropped, recorded in no log and told to no listener.
  void PutValue(std::string const& key, std::vector<std::uint8_t> value);
  void DropValues(std::vector<std::string> const& keys);
  void SetRoles(MeetingParticipant const& participant, ParticipantRoles roles);

  // Not owned: a listener stays valid until removed and no echo is on its way
  // to it.
  void AddListener(IBulletinBoardListener* listener);
  void RemoveListener(IBulletinBoardListener* listener);
  // Each fault meets the next write of `key` it concerns, in the order given.
  void InjectFault(std::string const& key, WriteFault fault);
  // Delivers the withheld echoes, oldest first, on the calling thread.
  void ReleaseWithheldEchoes();
  // Runs `hook` once, when `key` is next read, on the reading thread and
  // without the app's lock, before the value is taken: the reader waits for
  // the host meanwhile.
  void BeforeNextRead(std::string const& key, std::function<void()> hook);

  CallLog& log() { return log_; }
  CallLog const& log() const { return log_; }

 protected:
  // Runs and forgets the hook armed for `key`, if any, without the lock.
  void runReadHook(std::string const& key);

 private:
  // Erases the keys held and tells every listener of each.
  void erase(std::vector<std::string> const& keys);

  struct Echo {
    std::string key;
    std::vector<std::uint8_t> value;
  };

  // Applies the write unless a fault or a failed comparison stops it; echoes
  // it after the lock is released.
  void store(std::string const& key, std::vector<std::uint8_t> const& value,
             std::vector<std::uint8_t> const* previous_value);
  std::optional<WriteFault> takeFault(std::string const& key, bool compare_and_set);
  void deliver(std::vector<Echo> const& echoes,
               std::vector<IBulletinBoardListener*> const& listeners);

  CallLog log_{CallLog::Recorder::kGatedHostApp};
  mutable std::mutex mutex_;
  std::vector<BulletinBoardItem> board_;
  std::vector<MeetingParticipant> let_go_;
  std::vector<DirectPost> direct_posts_;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  std::map<MeetingParticipant::MapKey, ParticipantRoles> roles_;
  std::vector<IBulletinBoardListener*> listeners_;
  std::map<std::string, std::deque<WriteFault>> faults_;
  std::vector<Echo> withheld_;
  std::map<std::string, std::function<void()>> read_hooks_;
  std::vector<std::vector<std::string>> value_read_calls_;
};

}  // namespace jexobase::testing
