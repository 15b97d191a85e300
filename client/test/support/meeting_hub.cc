/*
 * Runs several meeting participants in one process against one shared fake host. What a
 * participant posts or writes goes through its own seat to the host, and comes back as a delivery
 * queued in the inbox of every seat it is meant for. Nothing reaches a meeting until a Heartbeat
 * empties that inbox into the adapter and then runs the participant's queued work. Between host
 * and inbox a seat can lose, hold, repeat or refuse deliveries, and it can answer reads with old
 * values, so a test can stage a faulty host for one participant alone. The hub's seat list lock is
 * taken before a seat's own lock, so a seat must let go of its own before it calls the hub.
 */
#include "support/meeting_hub.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "api/meeting_type.h"
#include "client/meeting.pb.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "runtime/global_context.h"
#include "runtime/message_version.h"
#include "support/call_log.h"
#include "support/heartbeat_pump.h"
#include "support/shown_participant_info.h"
#include "support/thread_states.h"
#include "transport/server_keys.h"
#include "util/meeting_value_key.h"

namespace jexobase::testing {
namespace {

// Counted in the signer's kSecond, so it can only be added to clock readings in that same unit.
constexpr std::int64_t kDay = 24 * 3600 * FakeMeetingSigner::kSecond;

}  // namespace

// HubMeetingApp: the board, the store and the roles are the hub's.

HubMeetingApp::HubMeetingApp(MeetingHub& hub, MeetingParticipant me)
    : me(std::move(me)), hub_(hub) {
  // From here on deliveries can arrive, even before the participant's Meeting exists. They wait in
  // the inbox until the first HandTo.
  hub_.seat(this);
}

// unseat waits for the seat list lock, so a delivery under way on another thread ends before this
// seat's queues are destroyed.
HubMeetingApp::~HubMeetingApp() { hub_.unseat(this); }

// The poster is seated too, so it gets its own post back like everybody else.
void HubMeetingApp::PostToBoard(BulletinBoardItem const& item) { hub_.Broadcast(item); }

void HubMeetingApp::PostToUser(BulletinBoardItem const& item, MeetingParticipant const& target) {
  // The host names the seat that posted as the item's author, as a real
  // host does, whatever the item says.
  BulletinBoardItem posted = item;
  posted.author = me;
  {
    // Held only for the refusal check. deliverTo below locks the target's mutex, and when a seat
    // posts to itself that is this same one.
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused post reaches neither the host nor the target's inbox, and the caller is not told.
    // With a count of 2, the first two posts of this category to this target vanish and the third
    // goes through.
    auto const refused = refused_posts_.find({item.category, target});
    if (refused != refused_posts_.end() && refused->second > 0) {
      --refused->second;
      return;
    }
  }
  hub_.host.PostToUser(posted, target);
  hub_.deliverTo(target, {HubDelivery::Kind::kPost, posted, {}, {}});
}

std::vector<BulletinBoardItem> HubMeetingApp::GetFromBoard(BulletinBoardFilter const& filter) {
  std::optional<MeetingParticipant> without;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++board_reads_;
    without = read_without_;
  }
  std::vector<BulletinBoardItem> items = hub_.host.GetFromBoardAs(filter, &me);
  // Filters only this seat's copy of the answer. The host's board and what other seats read stay
  // as they are.
  if (without) std::erase_if(items, [&](auto const& item) { return item.author == *without; });
  return items;
}

void HubMeetingApp::ReadWithout(MeetingParticipant const& author) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_without_ = author;
}

void HubMeetingApp::ReadInFull() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_without_.reset();
}

void HubMeetingApp::SetMeetingValue(std::string const& key,
                                    std::vector<std::uint8_t> const& value) {
  // Recorded before the hooks and the host see it, so WrittenKeys lists attempts, whatever the
  // host then does with them. The hooks run before the store changes, which lets a test slip
  // another write in first.
  recordWrite(key, value);
  hub_.beforeWrite(me, key);
  hub_.host.SetMeetingValue(key, value);
}

void HubMeetingApp::SetMeetingValue(std::string const& key, std::vector<std::uint8_t> const& value,
                                    std::vector<std::uint8_t> const& previous_value) {
  recordWrite(key, value);
  hub_.beforeWrite(me, key);
  hub_.host.SetMeetingValue(key, value, previous_value);
}

std::vector<std::uint8_t> HubMeetingApp::GetMeetingValue(std::string const& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_.push_back(key);
  }
  // This seat's own BeforeNextRead hooks first: the hub's host has its own.
  runReadHook(key);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto const lagged = lagged_reads_.find(key);
    if (lagged != lagged_reads_.end()) return lagged->second;
  }
  return hub_.host.GetMeetingValue(key);
}

// Freezes this seat's reads of the key at what the host holds now. A key with no value is frozen
// as empty bytes, and stays so for this seat after others write it, until CatchUpReads.
void HubMeetingApp::LagReads(std::string const& key) {
  ReadAs(key, hub_.host.Value(key).value_or(std::vector<std::uint8_t>{}));
}

void HubMeetingApp::ReadAs(std::string const& key, std::vector<std::uint8_t> raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  lagged_reads_[key] = std::move(raw);
}

void HubMeetingApp::CatchUpReads(std::string const& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  lagged_reads_.erase(key);
}

// Deletions are logged apart from writes and do not run the write hooks.
void HubMeetingApp::DeleteMeetingValue(std::string const& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deleted_.push_back(key);
  }
  hub_.host.DeleteMeetingValue(key);
}

void HubMeetingApp::DeleteMeetingValues(std::vector<std::string> const& keys) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deleted_.insert(deleted_.end(), keys.begin(), keys.end());
  }
  hub_.host.DeleteMeetingValues(keys);
}

ParticipantRoles HubMeetingApp::GetParticipantRoles(MeetingParticipant const& participant) {
  return hub_.host.GetParticipantRoles(participant);
}

std::vector<std::string> HubMeetingApp::WrittenKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void HubMeetingApp::recordWrite(std::string const& key, std::vector<std::uint8_t> const& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  written_.push_back(key);
  // Values are kept only for keys named to KeepWrites beforehand; for the others just the key is
  // logged.
  if (auto const kept = kept_writes_.find(key); kept != kept_writes_.end()) {
    kept->second.push_back(value);
  }
}

void HubMeetingApp::KeepWrites(std::string const& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace leaves an existing entry alone, so a second call does not throw away the values
  // collected so far.
  kept_writes_.try_emplace(key);
}

std::vector<std::vector<std::uint8_t>> HubMeetingApp::KeptWrites(std::string const& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto const kept = kept_writes_.find(key);
  // An empty result means either that the key was never kept or that nothing has been written to
  // it since.
  return kept == kept_writes_.end() ? std::vector<std::vector<std::uint8_t>>{} : kept->second;
}

std::vector<std::string> HubMeetingApp::DeletedKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

std::vector<std::string> HubMeetingApp::ReadKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_;
}

std::size_t HubMeetingApp::BoardReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_reads_;
}

std::size_t HubMeetingApp::HandTo(IBulletinBoardListener& meeting) {
  std::deque<HubDelivery> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The inbox is swapped out so that the callbacks run without the lock: a meeting that posts
    // from inside one comes back to this seat through deliver, which takes it again. Whatever
    // arrives meanwhile waits for the next call, so the loop is bounded.
    due.swap(inbox_);
  }
  for (HubDelivery const& delivery : due) {
    if (delivery.kind == HubDelivery::Kind::kPost) {
      meeting.OnBulletinBoardPost(delivery.item);
    } else if (delivery.kind == HubDelivery::Kind::kValueDeleted) {
      meeting.OnMeetingValueDeleted(delivery.key);
    } else {
      meeting.OnMeetingValueChanged(delivery.key, delivery.value);
    }
  }
  return due.size();
}

// The prefix keeps a post category and a value key with the same text apart: "x" becomes "post:x"
// or "value:x". Changes and deletions of a value share one name, so losing, holding or repeating a
// key's echoes covers both.
std::string HubMeetingApp::lossKey(HubDelivery const& delivery) {
  return delivery.kind == HubDelivery::Kind::kPost ? "post:" + delivery.item.category
                                                   : "value:" + delivery.key;
}

void HubMeetingApp::LosePosts(std::string const& category, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts add up: losing 2 and then 1 drops the next three posts of the category.
  losses_["post:" + category] += count;
}

void HubMeetingApp::RefuseDirectPosts(std::string const& category, MeetingParticipant const& target,
                                      int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_posts_[{category, target}] += count;
}

void HubMeetingApp::LoseEchoes(std::string const& key, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  losses_["value:" + key] += count;
}

void HubMeetingApp::LoseEchoesUntilStopped(std::string const& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept apart from the counted losses, so deliveries dropped this way do not use up a count set
  // by LoseEchoes.
  lost_until_stopped_.insert("value:" + key);
}

void HubMeetingApp::StopLosingEchoes(std::string const& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends both kinds of loss for the key, including any count not yet used up.
  losses_.erase("value:" + key);
  lost_until_stopped_.erase("value:" + key);
}

void HubMeetingApp::LoseKeyPackEchoes(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One count shared by all key packs, for tests that cannot know a pack's key before it is
  // written.
  losses_[kKeyPackEchoLoss] += count;
}

bool HubMeetingApp::holdsKeyPack(HubDelivery const& delivery) {
  // A key pack is stored under the hex of the start of its hash.
  std::string const& key = delivery.key;
  // Judged by the form of the key alone: the right length and nothing but hex digits. A deletion
  // does not count. The lambda takes unsigned char because isxdigit is undefined for negative
  // values.
  return delivery.kind == HubDelivery::Kind::kValueChanged &&
         key.size() == kKeyPackValueKeyLength &&
         std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

void HubMeetingApp::RepeatEchoes(std::string const& key, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each repeat doubles one delivery: with a count of 2, the next two echoes of the key arrive as
  // four.
  repeats_["value:" + key] += count;
}

void HubMeetingApp::HoldEchoes(std::string const& key) { hold("value:" + key); }

void HubMeetingApp::ReleaseEchoes(std::string const& key) { release("value:" + key); }

void HubMeetingApp::ReleaseEchoes(std::string const& key, std::size_t count) {
  // Lets some through but keeps the hold, even if nothing is left in it, so later echoes are still
  // held back.
  release("value:" + key, count, false);
}

void HubMeetingApp::HoldPosts(std::string const& category) { hold("post:" + category); }

void HubMeetingApp::ReleasePosts(std::string const& category) { release("post:" + category); }

std::size_t HubMeetingApp::HeldPosts(std::string const& category) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto const held = held_.find("post:" + category);
  // Zero both when the category is not held and when nothing has come in since the hold began.
  return held == held_.end() ? 0 : held->second.size();
}

void HubMeetingApp::hold(std::string const& kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holding what is already held keeps the deliveries waiting there.
  held_.try_emplace(kind);
}

void HubMeetingApp::release(std::string const& kind) {
  release(kind, std::numeric_limits<std::size_t>::max(), true);
}

// Moves up to count deliveries, oldest first, to the back of the inbox. With a, b and c held, a
// count of 2 queues a and b and leaves c next in line. They land behind whatever arrived during
// the hold, which is how a test gets deliveries out of order. Without a hold of that kind it does
// nothing.
void HubMeetingApp::release(std::string const& kind, std::size_t count, bool ends_hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto const held = held_.find(kind);
  if (held == held_.end()) return;
  std::deque<HubDelivery>& deliveries = held->second;
  for (; count > 0 && !deliveries.empty(); --count) {
    inbox_.push_back(std::move(deliveries.front()));
    deliveries.pop_front();
  }
  // Must come last: deliveries refers into the entry erased here.
  if (ends_hold) held_.erase(held);
}

std::size_t HubMeetingApp::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inbox_.size();
}

// Decides the fate of one delivery on arrival: losses first, then a hold, then a repeat. A lost
// delivery therefore uses up no repeat, and one that was held is not put to the loss counts again
// when released. The hub calls this with its seat list locked, so it only queues and never calls
// into a meeting.
void HubMeetingApp::deliver(HubDelivery delivery) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lost_until_stopped_.contains(lossKey(delivery))) return;
  // A key pack echo can match a loss set for its own key or the shared key pack count. The key's
  // own is tried first, and one lost delivery lowers only one of them.
  for (std::string const& kind :
       {lossKey(delivery), holdsKeyPack(delivery) ? kKeyPackEchoLoss : std::string()}) {
    auto const loss = losses_.find(kind);
    if (loss != losses_.end() && loss->second > 0) {
      --loss->second;
      return;
    }
  }
  auto const held = held_.find(lossKey(delivery));
  // The repeat goes to the same queue as the original, so under a hold both copies are held and
  // released one after the other.
  std::deque<HubDelivery>& queue = held != held_.end() ? held->second : inbox_;
  auto const repeat = repeats_.find(lossKey(delivery));
  if (repeat != repeats_.end() && repeat->second > 0) {
    --repeat->second;
    queue.push_back(delivery);
  }
  queue.push_back(std::move(delivery));
}

// HubParticipant.

HubParticipant::HubParticipant(MeetingHub& hub, std::size_t index, MeetingParticipant participant,
                               DeviceKey device_key)
    : index(index),
      me(std::move(participant)),
      device_key(std::move(device_key)),
      user("user-" + me.profile.user_name),
      env(user, hub.server, device_key),
      app(hub, me) {
  user.gctx.setClock(&hub.clock);
  user.gctx.setHardwareID(me.hardware_id);
  user.gctx.setManager(&manager);
  user.gctx.setJa(&ja);
  auto poster = std::make_unique<StubDeviceKeyPoster>();
  // Taken before ownership moves to the context, so that tests can still reach the stub. It is
  // valid only as long as the context keeps that poster.
  device_key_poster = poster.get();
  user.gctx.setDeviceKeyPoster(std::move(poster));
  user.gctx.setServerKeys(std::make_unique<ServerKeys>(&user.gctx, TestServerKeysSettings()));
  // Read from the hub's clock, not the system's. The window passed with the server key reaches one
  // day to either side of this moment, so a test that moves the clock further leaves it.
  std::int64_t const now = hub.clock.UTCnow();
  StoreTestServerKeys(*user.gctx.GetServerKeys(), env.WorkerCtx(), {&hub.server_key}, now - kDay,
                      now + kDay);
  user.InstallTelemetry();
  // The meeting gets this participant's seat as its host, so its posts, reads and writes all pass
  // through the faults set there.
  meeting = std::make_shared<Meeting>(&user.gctx, &app, &hub.finder_, hub.desc);
  adapter = std::make_shared<MeetingAdapter>(&provider, meeting);
}

// Done in the destructor's body, while the context and the other members still exist.
HubParticipant::~HubParticipant() { user.DrainTelemetry(); }

bool HubParticipant::Heartbeat() {
  // The inbox goes first, so that work the meeting queues in answer to a delivery can run in this
  // same beat.
  bool const handed = app.HandTo(*adapter) > 0;
  ja.Pump(main);
  // Counted after the Pump: what was queued before it went with it, and
  // what was queued since goes with the next one.
  bool const pumped = ja.TakeQueued() > 0;
  // ExecuteQueue stands first because || would skip it once handed or pumped is true, and the
  // queue has to run on every beat.
  return manager.ExecuteQueue(main, false) || handed || pumped;
}

std::vector<ErrorDesc> HubParticipant::HostErrors() const { return jexo_app.Errors(); }

// MeetingHub.

MeetingDesc MeetingHub::DefaultDesc() {
  return {"meeting-hub", "hub-uuid-0001", MeetingType::MASTER};
}

MeetingParticipant MeetingHub::ParticipantAt(std::size_t i) {
  std::string const name = "p" + std::to_string(i);
  // For i = 2 this gives the id bytes 0x12 0x01, unique id 102, hardware id "hw-p2" and the name
  // "p2". The first byte wraps, so ids would repeat from i = 256.
  return {MeetingUserID{static_cast<std::uint8_t>(0x10 + i), 0x01}, 100 + i, "hw-" + name,
          ParticipantProfile{name, 0}};
}

MeetingHub::MeetingHub(std::size_t participants, MeetingDesc desc) : desc(std::move(desc)) {
  // Listening starts before anyone is seated, so value changes made while later participants are
  // being built already reach the earlier ones.
  host.AddListener(&relay_);
  for (std::size_t i = 0; i < participants; ++i) {
    participants_.push_back(std::make_unique<HubParticipant>(*this, i, ParticipantAt(i)));
  }
}

HubParticipant& MeetingHub::Seat(MeetingParticipant p) {
  participants_.push_back(std::make_unique<HubParticipant>(*this, size(), std::move(p)));
  return *participants_.back();
}

// Adds a new participant with the name, hardware id and device key of seat i, but ids of its own.
// With three seats, Rejoin(1) gives the last id byte 0x83 and unique id 101 + 3000 = 3101. The old
// participant stays seated and is not made to leave here.
HubParticipant& MeetingHub::Rejoin(std::size_t i) {
  MeetingParticipant again = (*this)[i].me;
  // Unique among the seats: the hub's own participants count from 0x01.
  again.meeting_user_id.back() = static_cast<std::uint8_t>(0x80 + size());
  again.unique_id += 1000 * size();
  participants_.push_back(
      std::make_unique<HubParticipant>(*this, size(), std::move(again), (*this)[i].device_key));
  return *participants_.back();
}

MeetingHub::~MeetingHub() {
  // Leaving shuts every participant's threads down first, so that nothing
  // writes to the store while the others go.
  for (auto& p : participants_) p->adapter->Leave();
  host.RemoveListener(&relay_);
  // Cleared here, while the seat list and its mutex still exist, because each seat takes itself
  // off that list as it is destroyed.
  participants_.clear();
}

bool MeetingHub::Heartbeat() {
  if (before_heartbeat_) before_heartbeat_();
  bool worked = false;
  // The call stands left of || so that every participant gets its turn even after one has worked.
  // Turns go in seat order: what seat 0 sends to seat 2 is handled in this round, what seat 2
  // sends to seat 0 in the next. No one may be seated during the loop, since growing the vector
  // would invalidate it.
  for (auto& p : participants_) worked = p->Heartbeat() || worked;
  return worked;
}

bool MeetingHub::Settle(std::chrono::milliseconds limit) {
  auto const give_up = std::chrono::steady_clock::now() + limit;
  auto const any = [this](auto const& holds) {
    return std::any_of(participants_.begin(), participants_.end(),
                       [&](auto const& p) { return holds(*p); });
  };
  // What the host carried to a participant after its turn waits at its seat.
  auto const delivered = [&] { return any([](auto& p) { return p.app.Pending() > 0; }); };
  // A thread the host wakes (with an answer, a task's outcome) is ready to
  // run before the Heartbeat that woke it returns, so the wait before the
  // next one lets it finish; what it queued then makes that one busy too.
  // A Heartbeat that carried nothing ends it only after one more did too.
  int quiet = 0;
  for (;;) {
    // The only way to fail: other threads were still not asleep when the time ran out.
    if (!WaitUntilOtherThreadsAsleep(give_up)) return false;
    // Held deliveries are in no inbox and do not count, so a hub can settle while a test holds
    // some back. The quiet beats must be consecutive: busy, quiet, busy, quiet, quiet takes five.
    if (Heartbeat() || delivered()) {
      quiet = 0;
    } else if (++quiet == 2) {
      return true;
    }
  }
}

bool MeetingHub::PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  HeartbeatPump pump([this] { Heartbeat(); });
  return pump.PumpUntil(done, limit);
}

bool MeetingHub::PumpWithClockUntil(std::function<bool()> const& done, std::chrono::seconds limit) {
  HeartbeatPump pump([this] { Heartbeat(); });
  return pump.PumpWithClocksUntil(done, {&clock}, limit);
}

void MeetingHub::JoinAll() {
  for (auto& p : participants_) p->adapter->Join(p->me);
}

void MeetingHub::SetRatchetAll(bool on) {
  for (auto& p : participants_) p->adapter->SetOption(MeetingOptionType_RATCHET, on);
}

void MeetingHub::SetLeaderAll(std::size_t leader) {
  // at() throws for a bad index before anyone has been told of a leader.
  MeetingParticipant const& who = participants_.at(leader)->me;
  for (auto& p : participants_) p->adapter->SetLeader(who);
}

bool MeetingHub::SetLeaderOnceFollowersMapped(std::size_t leader) {
  return nameLeaderInTurn(leader, false);
}

bool MeetingHub::SetLeaderOnceLeaderMapped(std::size_t leader) {
  return nameLeaderInTurn(leader, true);
}

bool MeetingHub::nameLeaderInTurn(std::size_t leader, bool leader_first) {
  MeetingParticipant const& who = participants_.at(leader)->me;
  // True for the seats told in the first round. With leader 0 of three seats and leader_first
  // false, seats 1 and 2 are told first and seat 0 after them; with true it is the other way
  // round.
  auto const first = [&](std::size_t i) { return (i == leader) == leader_first; };
  for (std::size_t i = 0; i < participants_.size(); ++i) {
    if (first(i)) participants_[i]->adapter->SetLeader(who);
  }
  bool const mapped = PumpUntil([&] {
    for (std::size_t i = 0; i < participants_.size(); ++i) {
      // Any key pack mapping on the board counts, so seats that posted one before this call do not
      // hold up the second round.
      if (first(i) && !KeyPackPosted(i)) return false;
    }
    return true;
  });
  for (std::size_t i = 0; i < participants_.size(); ++i) {
    // The second round is told even if the wait ran out, so everyone ends up with the same leader;
    // the result says whether the order was kept.
    if (!first(i)) participants_[i]->adapter->SetLeader(who);
  }
  return mapped;
}

bool MeetingHub::KeyPackPosted(std::size_t i) {
  MeetingParticipant const& who = participants_.at(i)->me;
  auto const board = host.Board();
  return std::any_of(board.begin(), board.end(), [&](BulletinBoardItem const& item) {
    return item.author == who && item.category == kBulletinBoardCategoryParticipantKeyPack;
  });
}

// True if each of the hosts shows all of the members as keyed, compared by their printed form.
// With either list empty it is true without checking anyone.
bool MeetingHub::ShownKeyed(std::vector<std::size_t> const& hosts,
                            std::vector<std::size_t> const& members) {
  return std::all_of(hosts.begin(), hosts.end(), [&](std::size_t host) {
    auto const shown = KeyedShownTo(participants_.at(host)->app);
    return std::all_of(members.begin(), members.end(), [&](std::size_t member) {
      return std::find(shown.begin(), shown.end(), participants_.at(member)->me.printf()) !=
             shown.end();
    });
  });
}

void MeetingHub::SetRoles(std::size_t i, ParticipantRoles roles) {
  host.SetRoles(participants_.at(i)->me, roles);
}

void MeetingHub::Broadcast(BulletinBoardItem const& item) {
  // Stored before it is delivered, so a participant that reads the board on getting the post finds
  // it there. Posts are handed to the seats here, while value changes come by way of the relay.
  host.PostToBoard(item);
  deliverToAll({HubDelivery::Kind::kPost, item, {}, {}});
}

void MeetingHub::PostToUser(BulletinBoardItem const& item, std::size_t to) {
  MeetingParticipant const& target = participants_.at(to)->me;
  // Unlike a seat's PostToUser, this keeps the author the item names and ignores refusals, so a
  // test can post in anyone's name.
  host.PostToUser(item, target);
  deliverTo(target, {HubDelivery::Kind::kPost, item, {}, {}});
}

void MeetingHub::StoreValue(std::string const& key, std::vector<std::uint8_t> const& raw) {
  // Goes straight to the host: no seat logs the write and no write hook runs, but the seats still
  // get the echo through the relay.
  host.SetMeetingValue(key, raw);
}

void MeetingHub::DeleteValue(std::string const& key) { host.DeleteMeetingValue(key); }

void MeetingHub::ReportValueChange(std::string const& key, std::vector<std::uint8_t> const& raw) {
  // Only the report is made and the store is left alone, so a participant can be told of a value
  // that a read will not return. Losses and holds apply as to a real echo.
  deliverToAll({HubDelivery::Kind::kValueChanged, {}, key, raw});
}

void MeetingHub::ReportValueChange(std::string const& key, std::vector<std::uint8_t> const& raw,
                                   std::size_t to) {
  deliverTo(participants_.at(to)->me, {HubDelivery::Kind::kValueChanged, {}, key, raw});
}

std::vector<std::uint8_t> MeetingHub::Versioned(std::uint8_t version,
                                                std::vector<std::uint8_t> const& message) {
  // Puts the version in front as a single byte: version 2 with message 7, 8 gives 2, 7, 8.
  std::vector<std::uint8_t> out{version};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::string MeetingHub::KeyPackHash(std::size_t i) const {
  MeetingParticipant const& author = participants_.at(i)->me;
  auto const board = host.Board();
  // Searched from the back, so that of several mappings by one author the last on the board
  // counts. If there is none, the call throws rather than return an empty hash.
  for (auto item = board.rbegin(); item != board.rend(); ++item) {
    if (item->author != author || item->category != kBulletinBoardCategoryParticipantKeyPack) {
      continue;
    }
    auto const bytes = checkAndStripVersion(item->payload);
    return protoParseFromString<client::ParticipantKeyPackMapping>(
               std::string(bytes.begin(), bytes.end()))
        .key_pack_hash();
  }
  throw std::out_of_range("MeetingHub: no key pack mapping of " + author.printf());
}

std::string MeetingHub::KeyPackValueKey(std::size_t i) const {
  return pkpHashToMeetingValueKey(protoBytesToHash(KeyPackHash(i)));
}

std::size_t MeetingHub::IndexOf(MeetingParticipant const& p) const {
  for (auto const& candidate : participants_) {
    // Seats are only ever appended, so the stored index is also the position in participants_.
    if (candidate->me == p) return candidate->index;
  }
  throw std::out_of_range("MeetingHub: not a participant: " + p.printf());
}

void MeetingHub::SetWriteHook(void const* owner, WriteHook hook) {
  std::lock_guard<std::mutex> lock(write_hook_mutex_);
  // One hook per owner, the pointer serving only as an identity. Setting another replaces the
  // first and moves it to the end of the order; an empty hook just removes it.
  auto const set = std::find_if(write_hooks_.begin(), write_hooks_.end(),
                                [owner](auto const& entry) { return entry.first == owner; });
  if (set != write_hooks_.end()) write_hooks_.erase(set);
  if (hook) write_hooks_.emplace_back(owner, std::move(hook));
}

void MeetingHub::beforeWrite(MeetingParticipant const& writer, std::string const& key) {
  std::vector<std::pair<void const*, WriteHook>> hooks;
  {
    std::lock_guard<std::mutex> lock(write_hook_mutex_);
    // Copied so that the hooks run without the lock and may call SetWriteHook themselves. A hook
    // removed in the meantime can still run once more from such a copy. One that writes through a
    // seat comes back here, and has to stop that recursion itself.
    hooks = write_hooks_;
  }
  const HostOwnCall own;
  for (auto const& [owner, hook] : hooks) hook(writer, key);
}

void MeetingHub::EchoRelay::OnMeetingValueChanged(std::string const& key,
                                                  std::vector<std::uint8_t> const& value) {
  // The writer gets the echo of its own write too, as every seat does.
  hub_.deliverToAll({HubDelivery::Kind::kValueChanged, {}, key, value});
}

void MeetingHub::EchoRelay::OnMeetingValueDeleted(std::string const& key) {
  hub_.deliverToAll({HubDelivery::Kind::kValueDeleted, {}, key, {}});
}

void MeetingHub::seat(HubMeetingApp* app) {
  std::lock_guard<std::mutex> lock(seats_mutex_);
  seats_.push_back(app);
}

void MeetingHub::unseat(HubMeetingApp* app) {
  std::lock_guard<std::mutex> lock(seats_mutex_);
  std::erase(seats_, app);
}

void MeetingHub::deliverToAll(HubDelivery const& delivery) {
  std::lock_guard<std::mutex> lock(seats_mutex_);
  // The list stays locked over the whole round, so two deliveries made at once reach all seats in
  // the same order.
  for (HubMeetingApp* seat : seats_) seat->deliver(delivery);
}

void MeetingHub::deliverTo(MeetingParticipant const& target, HubDelivery delivery) {
  std::lock_guard<std::mutex> lock(seats_mutex_);
  for (HubMeetingApp* seat : seats_) {
    // Each match gets its own copy. If nobody seated equals the target, the delivery is dropped
    // without a word.
    if (seat->me == target) seat->deliver(delivery);
  }
}

}  // namespace jexobase::testing
