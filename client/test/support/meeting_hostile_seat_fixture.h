#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/participant_info.h"
#include "api/participant_left_reason.h"
#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/error_desc.h"
#include "core/hex.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/ratchet.h"
#include "runtime/message_version.h"
#include "support/hostile_hub_seat.h"
#include "support/hub_logs_on_failure.h"
#include "support/logged_messages.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "support/thread_count.h"
#include "support/thread_states.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

// How long the meeting's time may take to reach a state it should.
constexpr std::chrono::seconds kKeyedWithin{60};
// The list's worker wakes this often; a take-over reads again at each
// wake-up after a read the host failed.
constexpr std::chrono::seconds kWakeUp{2};

// The hub, the seat and what the tests ask of both; public, so that the
// table of writes below can reach them.
class MeetingHostileSeatFixture {
 public:
  MeetingHostileSeatFixture() : hub(4) {}

  // Joins on the meeting's scheme (`ratchet`), following `leader`.
  void enter(std::size_t i, std::size_t leader) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, ratchet);
    hub[i].Adapter().SetLeader(hub[leader].me);
  }

  // Whether every host in `hosts` shows each of `members` keyed.
  bool keyed(std::vector<std::size_t> const& hosts, std::vector<std::size_t> const& members) {
    return hub.ShownKeyed(hosts, members);
  }

  // p0 leads p0, p1 and p2, all keyed.
  void start() {
    for (std::size_t i = 0; i < 3; ++i) enter(i, 0);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] { return keyed({0, 1, 2}, {0, 1, 2}); }));
  }

  void hostIsP0() {
    ParticipantRoles host_role;
    host_role.SetHost();
    hub.SetRoles(0, host_role);
  }

  // start(), then p0, the meeting's host, locks the meeting.
  void startLocked() {
    hostIsP0();
    ASSERT_NO_FATAL_FAILURE(start());
    hub[0].Adapter().SetLock(true);
    ASSERT_TRUE(hub.PumpWithClockUntil([&] {
      return testing::LockShownTo(hub[0].app) && testing::LockShownTo(hub[1].app) &&
             testing::LockShownTo(hub[2].app);
    }));
  }

  // start(), and p3 joins and is keyed. Then p3's own library stops, with
  // no host saying it went, and the others name p3 leader: p3's host may
  // still sign lists, with its device key and `p3_pack`, its key pack.
  void p3LeadsWithItsLibraryStopped(std::vector<std::uint8_t>& p3_pack) {
    ASSERT_NO_FATAL_FAILURE(start());
    enter(3, 0);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0, 1, 2, 3}, {0, 1, 2, 3}); }));
    p3_pack = *hub.host.Value(hub.KeyPackValueKey(3));
    hub[3].Adapter().Leave();
    for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[3].me);
  }

  // p0 is the meeting's host, as every host reports.

  // Every one of p0 to p2 lists the meeting locked, and p3, joining under
  // `leader`, is keyed by none of them.
  void expectLockedAndP3Refused(std::size_t leader) {
    for (std::size_t i : {0u, 1u, 2u}) {
      EXPECT_TRUE(hub[i].Adapter().GetParticipantInfo().is_locked) << "participant " << i;
    }
    enter(3, leader);
    runFor(std::chrono::seconds(15), {});
    EXPECT_FALSE(keyed({0, 1, 2}, {3}));
  }

  // Every one of p0 to p2 lists the meeting as `locked`.
  bool allShow(bool locked) {
    for (std::size_t i : {0u, 1u, 2u}) {
      if (hub[i].Adapter().GetParticipantInfo().is_locked != locked) return false;
    }
    return true;
  }

  // Participant i, a co-host from now on, asks for `lock`.
  void askAsCohost(std::size_t i, bool lock) {
    ParticipantRoles cohost;
    cohost.SetCohost();
    hub.SetRoles(i, cohost);
    hub[i].Adapter().SetLock(lock);
  }

  // How often participant i's host was told its list gave up on the
  // heartbeats.
  std::ptrdiff_t heartbeatFailuresTold(std::size_t i) {
    auto const errors = hub[i].HostErrors();
    return std::count_if(errors.begin(), errors.end(),
                         [](ErrorDesc const& e) { return e.get_error_code() == 7002; });
  }
  bool gaveUp(std::size_t i) { return heartbeatFailuresTold(i) > 0; }

  // Whether participant i's list, as asked of it, has `member` keyed.
  bool lists(std::size_t i, std::size_t member) {
    ParticipantInfo const info = hub[i].Adapter().GetParticipantInfo();
    return std::any_of(info.keyed.begin(), info.keyed.end(),
                       [&](auto const& user) { return user.get_participant() == hub[member].me; });
  }
  // The seed boxes the host was asked to post to `member`.
  std::ptrdiff_t boxesTo(std::size_t member) {
    auto const posts = hub.host.DirectPosts();
    return std::count_if(posts.begin(), posts.end(), [&](auto const& post) {
      return post.target == hub[member].me &&
             post.item.category == kBulletinBoardCategoryMeetingSeed;
    });
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }

  static client::LPLHeartbeat heartbeatOf(std::vector<std::uint8_t> const& raw) {
    auto const bytes = checkAndStripVersion(raw);
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }
  client::LPLHeartbeat storedHeartbeat() {
    return heartbeatOf(*hub.host.Value(kMeetingValueHeartbeatKey));
  }
  // Whether the stored heartbeat names participant i's key pack; false
  // while "hb" holds nothing or what a seat wrote that is no heartbeat.
  bool storedHeartbeatIsOf(std::size_t i) {
    std::optional<std::vector<std::uint8_t>> const raw = hub.host.Value(kMeetingValueHeartbeatKey);
    if (!raw) return false;
    try {
      return heartbeatOf(*raw).leader_key_pack_hash() == hub.KeyPackHash(i);
    } catch (const std::exception&) {
      return false;
    }
  }

  // Whether `done` comes to hold within `bound` of the meeting's time while
  // the hosts turn; `each` runs every round first.
  bool within(std::chrono::seconds bound, std::function<bool()> const& done,
              std::function<void()> const& each = {}) {
    return hub.PumpWithClockUntil(
        [&] {
          if (each) each();
          mallory.Listen();
          return done();
        },
        bound);
  }
  // The same, judged only on a settled meeting: once `done` holds, the
  // hosts turn until nothing is left to do, the meeting's time standing,
  // and it must hold still. A copy the host carried last (a mapping, a box)
  // is taken before the judgement, never while the checks after it read.
  bool settledWithin(std::chrono::seconds bound, std::function<bool()> const& done) {
    return within(bound, [&] { return done() && hub.Settle() && done(); });
  }
  // The meeting's time runs `bound` on while the seat does `each` every round.
  void runFor(std::chrono::seconds bound, std::function<void()> const& each) {
    within(
        bound, [] { return false; }, each);
  }

  // Participant `who` leaves and the hosts of `staying` tell their
  // meetings; the newest generation it held.
  std::uint32_t leave(std::size_t who, std::vector<std::size_t> const& staying) {
    std::uint32_t const held = hub[who].Adapter().GetLatestMeetingKeyGeneration().get_result();
    hub[who].Adapter().Leave();
    for (std::size_t i : staying) {
      hub[i].Adapter().OnParticipantLeave(hub[who].me, ParticipantLeftReason_Left);
    }
    return held;
  }
  // Once p2, who held `held`, has left: p0 and p1 switch to one key of a
  // full rekey within the bound.
  void expectP0AndP1RekeyedAwayFrom(std::uint32_t held) {
    EXPECT_TRUE(within(kKeyedWithin,
                       [&] {
                         return rekeyedAway({0, 1}, held);
                       }))
        << "p2 held " << held << "; p0 encrypts with " << encrypting(0) << ", p1 with "
        << encrypting(1);
  }
  // Whether every one of `hosts` encrypts with one generation of a full
  // rekey after that of `held`, which no step of `held` reaches.
  bool rekeyedAway(std::vector<std::size_t> const& hosts, std::uint32_t held) {
    std::uint32_t const generation = encrypting(hosts.front());
    return std::all_of(hosts.begin(), hosts.end(),
                       [&](std::size_t i) { return encrypting(i) == generation; }) &&
           getBaseFullGeneration(generation) > getBaseFullGeneration(held);
  }

  // Whether `hosts` all encrypt with one generation that no key the
  // departed held reaches: a full key past it, a later one on the legacy
  // scheme.
  bool keyedAwayFrom(std::vector<std::size_t> const& hosts, std::uint32_t held) {
    if (ratchet) return rekeyedAway(hosts, held);
    std::uint32_t const generation = encrypting(hosts.front());
    return generation > held && std::all_of(hosts.begin(), hosts.end(), [&](std::size_t i) {
             return encrypting(i) == generation;
           });
  }

  // A whole list one version after `heartbeat`'s: `keyed` keyed, `kicked`
  // kicked, `left` gone, locked or not.
  client::LPLState listAfter(client::LPLHeartbeat const& heartbeat,
                             std::vector<std::size_t> const& keyed,
                             std::vector<std::size_t> const& kicked, bool locked,
                             std::vector<std::size_t> const& left = {}) {
    client::LPLState state;
    state.set_version(heartbeat.data().version() + 1);
    for (std::size_t i : keyed) {
      client::LPLMember* member = state.add_keyed();
      member->set_key_pack_hash(hub.KeyPackHash(i));
      member->mutable_profile()->set_user_name(hub[i].me.profile.user_name);
    }
    for (std::size_t i : kicked) {
      *state.add_kicked() = testing::PastMemberOf(hub[i].me, "user-" + hub[i].me.profile.user_name);
    }
    for (std::size_t i : left) {
      *state.add_left() = testing::PastMemberOf(hub[i].me, "user-" + hub[i].me.profile.user_name);
    }
    state.mutable_annex_1()->set_kicked_total(static_cast<std::uint32_t>(kicked.size()));
    state.mutable_annex_1()->set_left_total(static_cast<std::uint32_t>(left.size()));
    state.mutable_annex_1()->set_locked(locked);
    return state;
  }

  // What the meeting holds: threads, descriptors, the values the seat saw
  // written that the store still holds, live meetings, and what the seats'
  // managers keep of meetings (shutdown marks, lives, owners).
  struct Holdings {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t values = 0;
    std::size_t meetings = 0;
    std::size_t kept_by_managers = 0;
  };
  Holdings holdings() {
    std::size_t values = 0;
    for (std::string const& key : mallory.SeenKeys("")) values += hub.host.Value(key) ? 1 : 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < hub.size(); ++i) {
      Manager const& manager = hub[i].manager;
      kept +=
          manager.ShutdownMeetingCount() + manager.MeetingLifeCount() + manager.MeetingOwnerCount();
    }
    return {ThreadCount(), OpenDescriptorCount(), values, Meeting::LiveCount(), kept};
  }
  // The meeting holds no more than `first`, and none of p1 and p2 gave up.
  void expectHoldsNoMoreThan(Holdings const& first) {
    EXPECT_LE(ThreadCountOnceAtMost(first.threads), first.threads);
    EXPECT_EQ(OpenDescriptorCount(), first.descriptors);
    Holdings const now = holdings();
    EXPECT_LE(now.values, first.values);
    EXPECT_LE(now.meetings, first.meetings);
    EXPECT_LE(now.kept_by_managers, first.kept_by_managers);
    for (std::size_t i : {1u, 2u}) EXPECT_FALSE(gaveUp(i)) << "participant " << i;
  }

  // The longest queue of key rotations participant i's list logged.
  std::size_t queuedRotations(std::size_t i) {
    std::size_t longest = 0;
    for (std::string const& line : logged(i, "OnKeyRotation")) {
      auto const at = line.rfind(" size: ");
      if (line.starts_with("queueing") && at != std::string::npos) {
        longest = std::max<std::size_t>(longest, std::stoul(line.substr(at + 7)));
      }
    }
    return longest;
  }
  // The generations participant i's host was told of by OnKeyRotation, from
  // the `from`th on.
  std::vector<std::uint32_t> toldRotations(std::size_t i, std::size_t from = 0) {
    std::vector<std::uint32_t> told;
    auto const calls = hub[i].app.log().Calls("OnKeyRotation");
    for (std::size_t c = from; c < calls.size(); ++c) {
      told.push_back(calls[c].As<std::pair<std::uint32_t, std::uint64_t>>().first);
    }
    return told;
  }
  std::vector<std::string> logged(std::size_t i, std::string const& function) {
    return testing::LoggedMessages(hub[i].user.logger, "LPL", function);
  }
  // How many namings participant i's list has taken.
  std::size_t namingsHeard(std::size_t i) {
    auto const lines = logged(i, "OnLeaderChange");
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [](std::string const& line) { return line.starts_with("pending leader change queued"); }));
  }
  // Participant i's host turns, the meeting's time standing, until i's
  // list has taken a naming past the `heard` it had.
  void awaitANamingPast(std::size_t i, std::size_t heard) {
    auto const give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (namingsHeard(i) == heard && std::chrono::steady_clock::now() < give_up) {
      if (!hub[i].Heartbeat()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(namingsHeard(i), heard) << "participant " << i << "'s list never heard the naming";
  }
  // Participant i's host names each of `leaders` in turn, each heard by
  // i's list before the next.
  void nameFirst(std::size_t i, std::vector<std::size_t> const& leaders) {
    for (std::size_t leader : leaders) {
      std::size_t const heard = namingsHeard(i);
      hub[i].Adapter().SetLeader(hub[leader].me);
      ASSERT_NO_FATAL_FAILURE(awaitANamingPast(i, heard));
    }
  }
  // p0 sets the lock and it shows to p0 and p2.
  void setLock(bool locked) {
    hub[0].Adapter().SetLock(locked);
    ASSERT_TRUE(within(kKeyedWithin, [&] {
      return testing::LockShownTo(hub[0].app) == locked &&
             testing::LockShownTo(hub[2].app) == locked;
    }));
  }
  // start(), then the host hands the lead to p1: p0 and p2 hear of it
  // first, p0 writing no list of its own after it, then p1. Just before
  // p1's take-over reads "hb", p0 stores a list it signed, chained on its
  // last, that kicks p2, dated by p0's clock `dated(named)` (`named`: the
  // meeting's time at the naming); `before_answer` runs next, before the
  // host answers the read.
  void handTheLeadToP1AsP0KicksP2(std::function<std::int64_t(std::int64_t)> const& dated,
                                  std::function<void()> const& before_answer) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
    for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
    ASSERT_TRUE(hub.Settle());
    std::int64_t const named = hub.clock.MonotonicTime();
    hub[1].Adapter().SetLeader(hub[1].me);
    hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, dated, before_answer, named] {
      storeP0sListAfterTheStored({0, 1}, {2}, {}, dated(named));
      before_answer();
    });
  }

  // p0 stores a list it signed, chained on the stored one and numbered
  // next: `keyed` keyed, `kicked` kicked, `left` gone, dated `at` on p0's
  // clock; the counter it signed.
  std::uint32_t storeP0sListAfterTheStored(std::vector<std::size_t> const& keyed,
                                           std::vector<std::size_t> const& kicked,
                                           std::vector<std::size_t> const& left, std::int64_t at) {
    return storeP0sListAfter(*hub.host.Value(kMeetingValueHeartbeatKey), keyed, kicked, left, at);
  }
  // The same, chained on `last`, a heartbeat of p0's as stored.
  std::uint32_t storeP0sListAfter(std::vector<std::uint8_t> const& last,
                                  std::vector<std::size_t> const& keyed,
                                  std::vector<std::size_t> const& kicked,
                                  std::vector<std::size_t> const& left, std::int64_t at) {
    client::LPLHeartbeat const newest = heartbeatOf(last);
    std::uint32_t const counter = newest.data().counter() + 1;
    auto const list = testing::ForgeListSignedBy(
        hub.desc, hub[0].device_key, *hub.host.Value(hub.KeyPackValueKey(0)),
        listAfter(newest, keyed, kicked, false, left), newest.data().tail().hash_text(), counter,
        last, at);
    hub[0].app.SetMeetingValue(list.link_key, list.link_value);
    hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, list.heartbeat);
    return counter;
  }

  // start(); p3 joins under p0 while its host fails each of its reads of
  // "hb" and holds back the changes, so p3 verifies no list of p0's. The
  // host hands the lead to p3: p0 to p2 hear of it first, and p0 stores a
  // list it signed in its lead, chained on its last, that keys p0 and p3,
  // kicks p2 and lists p1 left. Then p3 hears of it; from then on its next
  // `unread` reads of "hb" (kForEver: every one until
  // leaveHeartbeatReadsUnread(3, 0, {})) run `unread_read` first.
  void handTheLeadToANewcomerP3AsP0KicksP2AndListsP1Left(int unread,
                                                         std::function<void()> unread_read) {
    ASSERT_NO_FATAL_FAILURE(start());
    hub[3].app.HoldEchoes(kMeetingValueHeartbeatKey);
    leaveHeartbeatReadsUnread(3, kForEver, failRead);
    enter(3, 0);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return keyed({0}, {3}); }));
    for (std::size_t i : {0u, 1u, 2u}) hub[i].Adapter().SetLeader(hub[3].me);
    ASSERT_TRUE(hub.Settle());
    storeP0sListAfterTheStored({0, 3}, {2}, {1}, hub.clock.MonotonicTime());
    leaveHeartbeatReadsUnread(3, unread, std::move(unread_read));
    hub[3].Adapter().SetLeader(hub[3].me);
  }

  // Participant i's next `count` reads of "hb" (kForEver: every one from
  // now on) each run `unread` before the host answers; 0 ends them.
  static constexpr int kForEver = -1;
  void leaveHeartbeatReadsUnread(std::size_t i, int count, std::function<void()> unread) {
    std::lock_guard<std::mutex> lock(unread_mutex_);
    UnreadReads& reads = unread_reads_[i];
    reads.left = count;
    reads.unread = std::move(unread);
    if (reads.armed) return;
    reads.armed = true;
    armUnreadReadLocked(i);
  }
  void armUnreadReadLocked(std::size_t i) {
    hub[i].app.BeforeNextRead(kMeetingValueHeartbeatKey, [this, i] {
      std::function<void()> unread;
      {
        std::lock_guard<std::mutex> lock(unread_mutex_);
        UnreadReads& reads = unread_reads_[i];
        if (reads.left == 0) {
          reads.armed = false;
          return;
        }
        if (reads.left > 0) --reads.left;
        ++reads.run;
        unread = reads.unread;
        armUnreadReadLocked(i);
      }
      unread();
    });
  }
  // In a hook of participant i's read, on its host's main thread: the host
  // passes on the changes of "hb" it held back, and turns until i's list
  // has taken the heartbeat numbered `t`.
  void passOnHeldHeartbeatsUntilTaken(std::size_t i, std::uint32_t t) {
    hub[i].app.ReleaseEchoes(kMeetingValueHeartbeatKey);
    std::string const taken = "- t: " + std::to_string(t);
    auto const took = [&] {
      auto const lines = logged(i, "OnLPLHeartbeat");
      return std::find(lines.begin(), lines.end(), taken) != lines.end();
    };
    auto const give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (!took() && std::chrono::steady_clock::now() < give_up) {
      if (!hub[i].Heartbeat()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(took()) << "participant " << i << " never took heartbeat " << t;
  }
  // Participant i's next `count` reads of `key` each run `unread` before
  // the host answers.
  void leaveReadsOfUnread(std::size_t i, std::string const& key, int count,
                          std::function<void()> const& unread) {
    if (count == 0) return;
    hub[i].app.BeforeNextRead(key, [this, i, key, count, unread] {
      leaveReadsOfUnread(i, key, count - 1, unread);
      unread();
    });
  }
  // A read the host fails.
  static void failRead() { throw std::runtime_error("the host's store is unavailable"); }
  // A read the host answers past the time-out of any read (20 s).
  void answerPastTheTimeOut() { moveTimeOnWithNoHostTurning(std::chrono::seconds(21)); }
  // How many of participant i's reads of "hb" its library logged as not
  // completed.
  std::size_t unreadLogged(std::size_t i) { return logged(i, "readStoredHeartbeatValue").size(); }
  // How many of participant i's reads of "hb" the host left unread so far.
  // A read left unread is logged only as its thread comes back, so compare
  // the two once i's threads have settled, never one against a sample of
  // the other taken while a read may be on its way back.
  std::size_t unreadRun(std::size_t i) {
    std::lock_guard<std::mutex> lock(unread_mutex_);
    return unread_reads_[i].run;
  }

  // The meeting's time moves on by `by` while no host turns, as while a
  // host keeps a read unanswered, once every thread waits; every wait the
  // move passes has looked at its deadline on return.
  void moveTimeOnWithNoHostTurning(std::chrono::seconds by) {
    ASSERT_TRUE(testing::MoveOnOnceSettled(hub.clock, by,
                                           std::chrono::steady_clock::now() + testing::kPatience));
  }

  // Whether participant i has taken the list of the heartbeat the store
  // holds: verified, and not refused after (a key it lacks, a counter).
  bool verifiedStored(std::size_t i) {
    std::string const hash = hexEncodeUnchecked(WoofDigest(storedHeartbeat()));
    auto const lines = logged(i, "verifyAndApplyHeartbeat");
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string const& line) { return line == "list taken: " + hash; });
  }

  // start(), and once p1 verified the stored list its host holds back the
  // changes of "hb" from a quiet pass on.
  void startWithP1HoldingTheLists() {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(within(kKeyedWithin, [&] { return verifiedStored(1); }));
    ASSERT_NO_FATAL_FAILURE(holdHeartbeatsFromAQuietPass(1));
  }

  // startWithP1HoldingTheLists(). The host hands the
  // lead to p1: p0 and p2 hear of it first, p0 stores a list it signed in
  // its lead, numbered `counter`, that keys p0 and p1, kicks `kicked` and
  // lists `left` gone, and a seat writes p0's list before it back. p1 has
  // not heard of its lead yet.
  void handTheLeadToP1AsASeatWritesBackP0sListBeforeItsLast(std::vector<std::size_t> const& kicked,
                                                            std::vector<std::size_t> const& left,
                                                            std::uint32_t& counter) {
    ASSERT_NO_FATAL_FAILURE(startWithP1HoldingTheLists());
    for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
    ASSERT_TRUE(hub.Settle());
    std::vector<std::uint8_t> const last = *hub.host.Value(kMeetingValueHeartbeatKey);
    counter = storeP0sListAfterTheStored({0, 1}, kicked, left, hub.clock.MonotonicTime());
    mallory.Store(kMeetingValueHeartbeatKey, last);
  }

  // As that, and then p1 hears of its lead and takes it over from the list
  // written back: it keys p0 and p2 with a key of its own lead. Until p1
  // switches, it encrypts with its predecessor's key, which both hold: the
  // take-over is awaited past it, not judged while its key is still being
  // boxed.
  void p1TakesOverTheListWrittenBack(std::vector<std::size_t> const& kicked,
                                     std::vector<std::size_t> const& left, std::uint32_t& counter,
                                     std::vector<std::size_t> const& named_first = {}) {
    ASSERT_NO_FATAL_FAILURE(
        handTheLeadToP1AsASeatWritesBackP0sListBeforeItsLast(kicked, left, counter));
    ASSERT_NO_FATAL_FAILURE(nameFirst(1, named_first));
    std::uint32_t const followed = encrypting(1);
    hub[1].Adapter().SetLeader(hub[1].me);
    ASSERT_TRUE(within(kKeyedWithin,
                       [&] {
                         return storedHeartbeatIsOf(1) && encrypting(1) > followed &&
                                holds(0, encrypting(1)) && holds(2, encrypting(1));
                       }))
        << "p1 encrypts with " << encrypting(1);
  }

  // Participant i's host holds back changes of "hb" from now on. A
  // follower whose host holds them back reads the store itself on a quiet
  // pass, which would show it what the leader changes next: its next quiet
  // pass is awaited, so changes made right after fall well before the one
  // after.
  void holdHeartbeatsFromAQuietPass(std::size_t i) {
    hub[i].app.HoldEchoes(kMeetingValueHeartbeatKey);
    ASSERT_NO_FATAL_FAILURE(awaitAQuietPassRead(i));
  }
  // Participant i, whose host holds back changes of "hb", reads the store
  // itself on its next quiet pass.
  void awaitAQuietPassRead(std::size_t i) {
    auto const before = readsOfHeartbeat(i);
    ASSERT_TRUE(within(kKeyedWithin, [&] { return readsOfHeartbeat(i) > before; }))
        << "participant " << i << " never read the store on a quiet pass";
  }
  // How often participant i has read "hb" from the store.
  std::size_t readsOfHeartbeat(std::size_t i) {
    auto const keys = hub[i].app.ReadKeys();
    return static_cast<std::size_t>(
        std::count(keys.begin(), keys.end(), kMeetingValueHeartbeatKey));
  }
  // Participant i's judgements, as leader, of its predecessor's late lock
  // changes.
  std::size_t lateLockChangesJudged(std::size_t i) {
    auto const lines = logged(i, "takePredecessorLockLocked");
    return std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
      return line.starts_with("the previous leader changed the lock");
    });
  }

  // The heartbeats the leader i saw reach the store.
  std::size_t publishedHeartbeats(std::size_t i) {
    auto const lines = logged(i, "postHeartbeat");
    return std::count(lines.begin(), lines.end(), "heartbeat value posted successfully");
  }

  // Declared before the hub: a hook armed on a seat may run until the hub
  // goes.
  struct UnreadReads {
    int left = 0;
    std::function<void()> unread;
    bool armed = false;
    // Reads left unread so far, under every setting.
    std::size_t run = 0;
  };
  std::mutex unread_mutex_;
  std::map<std::size_t, UnreadReads> unread_reads_;
  testing::MeetingHub hub;
  // Whether the meeting ratchets; a row on the legacy scheme clears it
  // before it starts.
  bool ratchet = true;
  testing::HostileHubSeat mallory{hub};
  testing::HubLogsOnFailure logs_on_failure{hub};
};

}  // namespace jexobase::testing
