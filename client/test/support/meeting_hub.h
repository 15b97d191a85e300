#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/i_bulletin_board_listener.h"
#include "api/meeting_desc.h"
#include "api/meeting_option_type.h"
#include "api/meeting_participant.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "facade/jexo_app_adapter.h"
#include "runtime/manager.h"
#include "support/counting_jexo_app_adapter.h"
#include "support/fake_key_server.h"
#include "support/fake_meeting_app.h"
#include "support/fake_meeting_signer.h"
#include "support/key_server_test_env.h"
#include "support/manual_clock.h"
#include "support/no_meeting_finder.h"
#include "support/patience.h"
#include "support/recording_jexo_app.h"
#include "support/stub_device_key_poster.h"
#include "support/test_server_key.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
class Meeting;
class MeetingAdapter;
}  // namespace jexobase

namespace jexobase::testing {

class MeetingHub;

// What the hub carries to one participant's host: a bulletin-board item, or
// a meeting-value change with the stored bytes (version byte included), or
// a deleted meeting value.
struct HubDelivery {
  enum class Kind { kPost, kValueChanged, kValueDeleted };
  Kind kind;
  BulletinBoardItem item;
  std::string key;
  std::vector<std::uint8_t> value;
};

// One participant's host app in a hub: its seat at the hub's meeting. The
// meeting's notifications to this participant (OnKeyRotation,
// OnMeetingLockChanged, SendMCMCryptoSessionMessage, ...) are recorded in its
// own log() as FakeMeetingApp records them; the board, the store and the role
// bits are the hub's shared host, so those calls are recorded in hub.host's
// log, not here; a BeforeNextRead hook armed on the seat runs at this
// participant's read only. What the hub carries to the participant waits in
// the seat until its host hands it to the participant's meeting. The seat takes part
// from construction to destruction; it must not outlive the hub.
class HubMeetingApp : public FakeMeetingApp {
 public:
  HubMeetingApp(MeetingHub& hub, MeetingParticipant me);
  ~HubMeetingApp() override;
  HubMeetingApp(HubMeetingApp const&) = delete;
  HubMeetingApp& operator=(HubMeetingApp const&) = delete;

  void PostToBoard(BulletinBoardItem const& item) override;
  void PostToUser(BulletinBoardItem const& item, MeetingParticipant const& target) override;
  std::vector<BulletinBoardItem> GetFromBoard(BulletinBoardFilter const& filter) override;
  void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value) override;
  void SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value,
                       std::vector<std::uint8_t> const& previous_value) override;
  std::vector<std::uint8_t> GetMeetingValue(std::string const& key) override;
  void DeleteMeetingValue(std::string const& key) override;
  void DeleteMeetingValues(std::vector<std::string> const& keys) override;
  ParticipantRoles GetParticipantRoles(MeetingParticipant const& participant) override;

  // The meeting-value keys this participant's library wrote (each write
  // tried, applied or not), deleted and read, in order.
  std::vector<std::string> WrittenKeys() const;
  std::vector<std::string> DeletedKeys() const;
  std::vector<std::string> ReadKeys() const;
  // How many times this participant's library read the board.
  std::size_t BoardReads() const;
  // From now on keeps every value this participant's library writes to
  // meeting value `key` (each write tried, applied or not); the values
  // kept, in order.
  void KeepWrites(std::string const& key);
  std::vector<std::vector<std::uint8_t>> KeptWrites(std::string const& key) const;

  // On the host's main thread: hands `meeting` everything the hub delivered
  // to this seat since the last call, in arrival order; how many there were.
  std::size_t HandTo(IBulletinBoardListener& meeting);
  // Drops the next `count` deliveries to this participant of posts of
  // `category` (PostToBoard or PostToUser) or of changes of meeting value
  // `key`; the board and the store keep them.
  void LosePosts(std::string const& category, int count = 1);
  // Refuses this participant's next `count` posts of `category` to
  // `target`, as a board that takes no write of them: neither kept nor
  // delivered.
  void RefuseDirectPosts(std::string const& category, MeetingParticipant const& target,
                         int count = 1);
  void LoseEchoes(std::string const& key, int count = 1);
  // Drops every change of meeting value `key` from now on, until
  // StopLosingEchoes(key), which also ends the losses LoseEchoes armed.
  void LoseEchoesUntilStopped(std::string const& key);
  void StopLosingEchoes(std::string const& key);
  // From now on this participant reads meeting value `key` as the store
  // holds it now (missing if it holds none), as a host whose copy of the
  // store lags, until CatchUpReads(key); the store itself moves on.
  void LagReads(std::string const& key);
  // The same with `raw` (version byte included): a host that answers with
  // a value stored before, as it may replay anything stored.
  void ReadAs(std::string const& key, std::vector<std::uint8_t> raw);
  void CatchUpReads(std::string const& key);
  // From now on this participant's board reads leave out the items
  // `author` posted, as a host whose reads give part of the board, until
  // ReadInFull(); the board keeps them.
  void ReadWithout(MeetingParticipant const& author);
  void ReadInFull();
  // Drops the next `count` changes of meeting values that hold a key pack,
  // of whichever participant; the store keeps them.
  void LoseKeyPackEchoes(int count = 1);
  // Carries the next `count` changes of meeting value `key` to this
  // participant twice each, as a host that repeats itself.
  void RepeatEchoes(std::string const& key, int count = 1);
  // Keeps the changes of meeting value `key` carried to this participant
  // from now on in the seat, as a host slow to pass them on, until
  // ReleaseEchoes(key) queues them, in arrival order, for the next HandTo.
  void HoldEchoes(std::string const& key);
  void ReleaseEchoes(std::string const& key);
  // Queues the oldest `count` changes held for the next HandTo and goes on
  // holding the others and later ones: a host catching up slowly.
  void ReleaseEchoes(std::string const& key, std::size_t count);
  // The same for the posts of `category` carried to this participant; how
  // many are held.
  void HoldPosts(std::string const& category);
  void ReleasePosts(std::string const& category);
  std::size_t HeldPosts(std::string const& category) const;
  // How many deliveries wait for the next HandTo.
  std::size_t Pending() const;

  MeetingParticipant const me;

 private:
  friend class MeetingHub;
  // Any thread: queues the delivery unless a loss knob takes it.
  void deliver(HubDelivery delivery);
  static std::string lossKey(HubDelivery const& delivery);
  void recordWrite(std::string const& key, std::vector<std::uint8_t> const& value);
  // Keeps deliveries of one loss kind ("post:" + category, "value:" + key)
  // in the seat, or queues those kept for the next HandTo.
  void hold(std::string const& kind);
  void release(std::string const& kind);
  // The oldest `count` of them, the hold ending when `ends_hold`.
  void release(std::string const& kind, std::size_t count, bool ends_hold);
  static bool holdsKeyPack(HubDelivery const& delivery);
  inline static std::string const kKeyPackEchoLoss = "value:<key pack>";
  // The hex of a key pack hash's first ten bytes.
  static constexpr std::size_t kKeyPackValueKeyLength = 20;

  MeetingHub& hub_;
  mutable std::mutex mutex_;
  std::vector<std::string> written_;
  std::vector<std::string> deleted_;
  std::vector<std::string> read_;
  std::size_t board_reads_ = 0;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> kept_writes_;
  std::deque<HubDelivery> inbox_;
  std::map<std::string, int> losses_;
  std::map<std::pair<std::string, MeetingParticipant>, int> refused_posts_;
  std::set<std::string> lost_until_stopped_;
  // What a lagging read of each key gives.
  std::map<std::string, std::vector<std::uint8_t>> lagged_reads_;
  // Whose items a partial board read leaves out.
  std::optional<MeetingParticipant> read_without_;
  std::map<std::string, int> repeats_;
  // Held keys and what is held for each.
  std::map<std::string, std::deque<HubDelivery>> held_;
};

// One device in the hub's meeting: its own signed-in user (GlobalContext,
// logger, telemetry, a Manager that serves the meeting's host app) with its own device key known to
// the hub's key server, the host adapter, the device-key provider, its host app, and the
// MeetingAdapter over a Meeting, made as the facade makes them. The user's
// clock is the hub's.
class HubParticipant {
 public:
  // A new device, or the one of `device_key` (a participant that rejoins).
  HubParticipant(MeetingHub& hub, std::size_t index, MeetingParticipant participant,
                 DeviceKey device_key = DeviceKey::KeyGen());
  // The hub has left the meeting first.
  ~HubParticipant();
  HubParticipant(HubParticipant const&) = delete;
  HubParticipant& operator=(HubParticipant const&) = delete;

  // One Heartbeat of this participant's host, on the calling thread (the
  // host's main thread): first everything the hub delivered to its seat
  // since the last one, in arrival order, through the MeetingAdapter; then
  // the host adapter's queued events; then the Manager's queued tasks.
  // Whether it carried anything: a delivery, an event or a task.
  bool Heartbeat();

  // The IMeeting the host holds.
  MeetingAdapter& Adapter() { return *adapter; }
  // The errors the host's OnJexobaseError received, in order.
  std::vector<ErrorDesc> HostErrors() const;

  std::size_t const index;
  MeetingParticipant const me;
  DeviceKey const device_key;
  TestUserContext user;
  KeyServerTestEnv env;
  // The meeting's host callbacks of the user (errors, logs), as the facade's
  // Manager reaches them.
  RecordingJexoApp jexo_app;
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> shared_manager = std::make_shared<Manager>(&jexo_app, &user.store);
  Manager& manager = *shared_manager;
  CountingJexoAppAdapter ja{nullptr, nullptr, &manager};
  DeviceKeyProvider provider{device_key};
  // Installed in the user's context; counts ClearCache calls.
  StubDeviceKeyPoster* device_key_poster = nullptr;
  HubMeetingApp app;
  std::shared_ptr<Context> const main = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Meeting> meeting;
  std::shared_ptr<MeetingAdapter> adapter;
};

// N participants of one end-to-end-encrypted meeting over one host: one
// bulletin board and one store of meeting values (`host`, a FakeMeetingApp,
// whose InjectFault knobs are the store's: lost writes, withheld echoes,
// refused compare-and-sets such as "hb" conflicts), one key server whose
// meeting signer signs every participant's key pack, and one ManualClock.
//
// The host carries things as a real one does: a board post reaches every
// participant (its author included), PostToUser only its target (with the
// posting seat as its author, whatever the library put there), every
// applied meeting-value write is echoed to every participant (the writer
// included). Each delivery is handed over at the recipient's next
// Heartbeat. The test thread is the one main thread of every participant's
// host: it calls Heartbeat (or PumpUntil), and the IMeeting operations
// through Adapter(); no other thread may.
//
// Other hosts (a meeting facade's, say) take a seat of their own with a
// HubMeetingApp: the hub carries to them as to its participants, and they
// hand what it carried to their meeting themselves.
class MeetingHub {
 public:
  static MeetingDesc DefaultDesc();
  // Participant i is "p<i>": meeting user id {0x10 + i, 0x01}, unique id
  // 100 + i, hardware id "hw-p<i>", profile name "p<i>", user "user-p<i>".
  static MeetingParticipant ParticipantAt(std::size_t i);

  // `participants` of the hub's own; none leaves the server alone, for
  // seats taken by other hosts.
  explicit MeetingHub(std::size_t participants = 3, MeetingDesc desc = DefaultDesc());
  // Leaves every participant's meeting still joined, then stops carrying.
  ~MeetingHub();
  MeetingHub(MeetingHub const&) = delete;
  MeetingHub& operator=(MeetingHub const&) = delete;

  HubParticipant& operator[](std::size_t i) { return *participants_.at(i); }
  // Seats one more participant, `p` (another device of a user already
  // seated, say), at the next index; between Heartbeats only.
  HubParticipant& Seat(MeetingParticipant p);
  // Participant i, which has left, comes back from the same device as a new
  // participant: the same user, hardware id, profile and device key, a new
  // meeting user id and unique id and a fresh meeting, seated at the next
  // index as Seat does.
  HubParticipant& Rejoin(std::size_t i);
  std::size_t size() const { return participants_.size(); }

  // One Heartbeat of every participant's host, in index order; whether any
  // carried anything.
  bool Heartbeat();
  // From now on runs `turn` on the calling thread (the hosts' main thread)
  // at the start of each Heartbeat of the hub, until replaced; null removes
  // it: a host that acts at each of its turns.
  void BeforeEachHeartbeat(std::function<void()> turn) { before_heartbeat_ = std::move(turn); }
  // Heartbeats until nothing is left to do: each Heartbeat waits until no
  // other thread of the process runs, and the last one carried nothing.
  // The meeting's time stands still, so what waits on it (a poll for
  // meeting values too) stays asleep: the same work takes the same
  // Heartbeats however the threads are scheduled. For a hub whose seats are
  // all its own participants. False when work is still going on after
  // `limit` of real time.
  bool Settle(std::chrono::milliseconds limit = kPatience);
  // Heartbeats until done() holds; false when it still does not after
  // `limit` of real time.
  bool PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = kPatience);
  // The same while the meeting's time runs: the clock moves on by one
  // second after every round of settled Heartbeats
  // (HeartbeatPump::Steps::kSettled), so that the lists' workers wake up,
  // heartbeat and check heartbeats. False when done() still does not hold
  // after `limit` of the meeting's time.
  bool PumpWithClockUntil(std::function<bool()> const& done,
                          std::chrono::seconds limit = kHostsPatience);

  // The usual start, through every participant's IMeeting: Join, the
  // ratchet option, then SetLeader of participant `leader` everywhere.
  void JoinAll();
  void SetRatchetAll(bool on);
  void SetLeaderAll(std::size_t leader);
  // Whether participant i's key-pack mapping is on the board. A start that
  // waits for the followers' mappings before the leader leads has every
  // follower keyed with the first generation; a mapping that reaches the
  // leader after its first pass is keyed, soundly, with the step after it.
  bool KeyPackPosted(std::size_t i);
  // That start: every other participant names `leader` first, and the
  // leader leads once their mappings are on the board. False when one
  // never came.
  bool SetLeaderOnceFollowersMapped(std::size_t leader);
  // The other way round: the leader names itself first, and every other
  // participant names it once the leader's mapping is on the board, so that
  // their set-up finds the leader's key pack there. False when it never came.
  bool SetLeaderOnceLeaderMapped(std::size_t leader);
  // Whether the host of each participant in `hosts` was shown every one of
  // `members` keyed, as KeyedShownTo reads its notices.
  bool ShownKeyed(std::vector<std::size_t> const& hosts, std::vector<std::size_t> const& members);

  // The host's role bits of participant i, as every participant's host
  // reports them.
  void SetRoles(std::size_t i, ParticipantRoles roles);

  // Items the host carries whoever made them (forged authors, version byte
  // 2, bytes that do not parse): on the board and to every participant, or
  // to participant `to` only.
  void Broadcast(BulletinBoardItem const& item);
  void PostToUser(BulletinBoardItem const& item, std::size_t to);
  // Stores the raw bytes (version byte included) and echoes them to all.
  void StoreValue(std::string const& key, std::vector<std::uint8_t> const& raw);
  // Deletes the stored value, as a host does, without a notice.
  void DeleteValue(std::string const& key);
  // Tells every participant that `key` changed to `raw` (version byte
  // included) without storing it: a change notice the host carries whoever
  // made it.
  void ReportValueChange(std::string const& key, std::vector<std::uint8_t> const& raw);
  // The same notice, carried to participant `to` only.
  void ReportValueChange(std::string const& key, std::vector<std::uint8_t> const& raw,
                         std::size_t to);
  // A payload as the library writes it, but with `version` in front.
  static std::vector<std::uint8_t> Versioned(std::uint8_t version,
                                             std::vector<std::uint8_t> const& message);

  // The raw 32-byte hash of the key pack that participant i's latest
  // mapping on the board names, and the meeting value that holds the pack;
  // std::out_of_range when it posted none.
  std::string KeyPackHash(std::size_t i) const;
  std::string KeyPackValueKey(std::size_t i) const;

  // Who participant `p` is in the hub; throws std::out_of_range for a
  // stranger.
  std::size_t IndexOf(MeetingParticipant const& p) const;

  // Called on the writing thread before each write of a seated host reaches
  // the store, with the writer and the key: a hostile seat's moment to act
  // first. One hook per owner (each hostile seat its own, the test's under
  // no owner), run in the order they were first set; null removes it.
  using WriteHook = std::function<void(MeetingParticipant const& writer, std::string const& key)>;
  void SetWriteHook(WriteHook hook) { SetWriteHook(nullptr, std::move(hook)); }
  void SetWriteHook(void const* owner, WriteHook hook);

  MeetingDesc const desc;
  ManualClock clock;
  FakeKeyServer server;
  TestServerKey server_key{0x11};
  FakeMeetingSigner signer{server, server_key, clock};
  FakeMeetingApp host;

 private:
  friend class HubMeetingApp;
  friend class HubParticipant;

  // Hears every applied write of the shared store and carries it to all.
  class EchoRelay : public IBulletinBoardListener {
   public:
    explicit EchoRelay(MeetingHub& hub) : hub_(hub) {}
    void OnMeetingValueChanged(std::string const& key,
                               std::vector<std::uint8_t> const& value) override;
    void OnMeetingValueDeleted(std::string const& key) override;

   private:
    MeetingHub& hub_;
  };

  void seat(HubMeetingApp* app);
  void unseat(HubMeetingApp* app);
  void deliverToAll(HubDelivery const& delivery);
  void deliverTo(MeetingParticipant const& target, HubDelivery delivery);
  void beforeWrite(MeetingParticipant const& writer, std::string const& key);
  // Names `leader` on the leader (or, without `leader_first`, on the
  // others) first, and on the rest once the first ones' mappings are on
  // the board; whether they came.
  bool nameLeaderInTurn(std::size_t leader, bool leader_first);

  NoMeetingFinder finder_;
  EchoRelay relay_{*this};
  // Held while carrying, so that a seat never goes while a delivery to it
  // is under way.
  std::mutex seats_mutex_;
  std::vector<HubMeetingApp*> seats_;
  std::vector<std::unique_ptr<HubParticipant>> participants_;
  std::mutex write_hook_mutex_;
  std::vector<std::pair<void const*, WriteHook>> write_hooks_;
  std::function<void()> before_heartbeat_;
};

}  // namespace jexobase::testing
