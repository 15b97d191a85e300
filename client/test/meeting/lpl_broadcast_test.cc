// The leader's broadcast: chain links and heartbeats as the host stores them,
// the chain's restart, the undoing of a broadcast that fails before it
// writes, and the retries of a link write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "core/set_meeting_value_exception.h"
#include "meeting/lpl_leader_env.h"
#include "runtime/message_version.h"
#include "support/fake_meeting_app.h"
#include "support/internal_error_matchers.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

using lpl::BroadcastCoalesceMode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string hashText(const client::LPLState& state) {
  return hexEncodeUnchecked(WoofDigest(state));
}

std::vector<std::string> keysOf(const std::vector<LplLeaderEnv::StoredLink>& links) {
  std::vector<std::string> keys;
  for (const auto& link : links) keys.push_back(link.key);
  return keys;
}

std::vector<std::uint8_t> storedBytes(const client::LPLHeartbeat& heartbeat) {
  const std::string bytes = protoSerializeToString(heartbeat);
  return prependLatestVersion(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The position of the first call of `op` on `key` at or after `from`, or -1.
long positionOf(const FakeMeetingApp& app, const std::string& op, const std::string& key,
                std::size_t from = 0) {
  const std::vector<RecordedCall> calls = app.log().All();
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].op == op && !calls[i].ids.empty() && calls[i].ids[0] == key) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

class LplBroadcastTest : public ::testing::Test {
 protected:
  LplLeaderEnv le;
};

TEST_F(LplBroadcastTest, EveryLinkValueInflatesParsesAndHashesToItsKey) {
  le.AddPending(le.KeyedUsers(250));
  le.Broadcast();

  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(3));
  std::string previous;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const client::LPLState& state = links[i].link.state();
    EXPECT_EQ(links[i].key, "lpl_" + hashText(state).substr(0, 20));
    EXPECT_EQ(links[i].link.prev().hash_text(), previous) << "link " << i;
    EXPECT_EQ(state.version(), 1u);
    EXPECT_TRUE(annex1IsVerified(state));
    previous = hashText(state);
  }
  EXPECT_EQ(links[0].link.state().keyed_size(), 101);
  EXPECT_EQ(links[1].link.state().keyed_size(), 101);
  EXPECT_EQ(links[2].link.state().keyed_size(), 48);

  const client::LPLHeartbeat heartbeat = le.StoredHeartbeat();
  EXPECT_EQ(heartbeat.data().tail().hash_text(), previous);
  EXPECT_EQ(heartbeat.data().version(), 1u);
  EXPECT_TRUE(le.SignatureVerifies(heartbeat));
  le.runner->Locked([&](auto&, auto&) {
    EXPECT_EQ(le.runner->state_->keyed.size(), 250u);
    EXPECT_EQ(le.runner->tail_link_hash_, previous);
    EXPECT_EQ(le.runner->link_keys_, keysOf(links));
  });
}

TEST_F(LplBroadcastTest, FirstHeartbeatIsAPlainSetAndLaterOnesCompareAndSetTheirPredecessor) {
  le.AddPending(le.KeyedUsers(1));
  le.Broadcast();
  const client::LPLHeartbeat first = le.StoredHeartbeat();
  EXPECT_EQ(le.env.app.log().Count("SetMeetingValueIfPrevious"), 0u);
  EXPECT_TRUE(first.data().annex_1().first_heartbeat());
  EXPECT_FALSE(first.data().annex_1().has_previous_heartbeat_hash());
  EXPECT_EQ(first.data().counter(), 1u);
  EXPECT_EQ(first.data().spare_bytes(), hashToProtoBytes(annex1Digest(first.data())));
  EXPECT_EQ(first.leader_key_pack_hash(), le.leader.leader.get_pkp_hash());
  EXPECT_TRUE(le.SignatureVerifies(first));

  // Nothing pending: no link, and the heartbeat names the same tail.
  le.Broadcast();
  const client::LPLHeartbeat second = le.StoredHeartbeat();
  EXPECT_THAT(le.WrittenLinks(), SizeIs(1));
  const auto cas = le.env.app.log().Last("SetMeetingValueIfPrevious");
  ASSERT_TRUE(cas.has_value());
  EXPECT_EQ(cas->ids.at(0), kMeetingValueHeartbeatKey);
  EXPECT_EQ(cas->As<std::vector<std::uint8_t>>(), storedBytes(first));
  EXPECT_FALSE(second.data().annex_1().first_heartbeat());
  EXPECT_EQ(second.data().annex_1().previous_heartbeat_hash(), hashToProtoBytes(WoofDigest(first)));
  EXPECT_EQ(second.data().tail().hash_text(), first.data().tail().hash_text());
  EXPECT_EQ(second.data().counter(), 2u);
  EXPECT_EQ(second.data().version(), first.data().version());
  EXPECT_TRUE(le.SignatureVerifies(second));
}

// The host names another leader while the broadcast reads a newcomer's key
// pack from it, the runner lock released. The heartbeat that broadcast
// writes, if any, is still the writer's own: bound to its leadership and
// naming its key pack, never signed in the next leader's name.
TEST_F(LplBroadcastTest, ALeaderChangeWhileKeyPacksAreReadLeavesTheHeartbeatItsWritersOwn) {
  le.Broadcast();
  const ParticipantInfoUser newcomer = le.KeyedUsers(1).front();
  const lpl::LeaderInfo next = le.LeaderOf(le.env.c, DeviceKey::KeyGen());
  bool moved = false;
  le.env.app.BeforeNextRead(pkpHashToMeetingValueKey(protoBytesToHash(newcomer.get_pkp_hash())),
                            [&] {
                              le.runner->OnLeaderChange(le.worker_ctx, next);
                              moved = true;
                            });
  le.AddPending({newcomer});
  try {
    le.Broadcast();
  } catch (const std::exception&) {
    // Stopping because the lead moved on is sound; publishing for it is not.
  }
  ASSERT_TRUE(moved) << "the key pack was read from the host";
  const client::LPLHeartbeat stored = le.StoredHeartbeat();
  EXPECT_NE(stored.leader_key_pack_hash(), next.leader.get_pkp_hash()) << "names the next leader";
  EXPECT_TRUE(le.SignatureVerifies(stored)) << "bound to the writer's leadership";
}

TEST_F(LplBroadcastTest, VersionTwentyRestartsTheChainAndDeletesOldLinksAfterTheHeartbeat) {
  le.runner->Locked([&](auto&, auto&) { le.runner->state_->v = 17; });
  const auto users = le.KeyedUsers(3);
  for (const auto& user : users) {
    le.AddPending({user});
    le.Broadcast();
  }
  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(3));
  EXPECT_EQ(links[1].link.prev().hash_text(), hashText(links[0].link.state()));
  // v = 20: the new chain starts afresh and holds the whole list.
  EXPECT_EQ(links[2].link.state().version(), 20u);
  EXPECT_EQ(links[2].link.prev().hash_text(), "");
  EXPECT_EQ(links[2].link.state().keyed_size(), 3);

  const long heartbeat =
      positionOf(le.env.app, "SetMeetingValueIfPrevious", "hb",
                 static_cast<std::size_t>(positionOf(le.env.app, "SetMeetingValue", links[2].key)));
  ASSERT_GE(heartbeat, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(positionOf(le.env.app, "DeleteMeetingValue", links[i].key), heartbeat);
    EXPECT_FALSE(le.env.app.Value(links[i].key).has_value());
  }
  EXPECT_TRUE(le.env.app.Value(links[2].key).has_value());
  le.runner->Locked(
      [&](auto&, auto&) { EXPECT_THAT(le.runner->link_keys_, ElementsAre(links[2].key)); });
}

// However the chain restarts, forced off the twentieth version or at it,
// the old chain goes once the heartbeat naming the new one is written, and
// only once: the next restart deletes no link twice.
TEST_F(LplBroadcastTest, ACoalesceDeletesTheOldChainOnceAndOnlyOnce) {
  le.AddPending(le.KeyedUsers(1, 0));
  le.Broadcast();
  le.AddPending(le.KeyedUsers(1, 1));
  le.Broadcast(BroadcastCoalesceMode::Force);

  auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_EQ(links[1].link.prev().hash_text(), "");
  EXPECT_EQ(links[1].link.state().keyed_size(), 2);
  EXPECT_FALSE(le.env.app.Value(links[0].key).has_value());
  le.runner->Locked(
      [&](auto&, auto&) { EXPECT_THAT(le.runner->link_keys_, ElementsAre(links[1].key)); });

  // On to the next regular coalesce, one newcomer a version.
  for (int user = 2; user < 40; ++user) {
    le.AddPending(le.KeyedUsers(1, user));
    le.Broadcast();
    if (le.WrittenLinks().back().link.prev().hash_text().empty()) break;
  }
  links = le.WrittenLinks();
  std::map<std::string, int> deletions;
  for (const RecordedCall& call : le.env.app.log().Calls("DeleteMeetingValue"))
    ++deletions[call.ids[0]];
  for (std::size_t i = 0; i + 1 < links.size(); ++i) {
    EXPECT_FALSE(le.env.app.Value(links[i].key).has_value()) << "link " << i;
    EXPECT_EQ(deletions[links[i].key], 1) << "link " << i;
  }
  le.runner->Locked(
      [&](auto&, auto&) { EXPECT_THAT(le.runner->link_keys_, ElementsAre(links.back().key)); });
}

TEST_F(LplBroadcastTest, TotalsCountEachDepartureOnce) {
  const auto users = le.KeyedUsers(3);
  le.AddPending(users);
  le.Broadcast();
  for (int i = 0; i < 2; ++i) {
    le.runner->Locked([&](auto&, auto&) {
      le.runner->getNext()->removeParticipant(users[i], &le.runner->uid_by_participant_);
    });
    le.Broadcast();
    EXPECT_EQ(le.WrittenLinks().back().link.state().annex_1().left_total(), i + 1u);
  }
}

// A member whose entry names no key pack is listed by the one its mapping
// on the board names, read with the runner's lock released (a read under
// it fails the test).
TEST_F(LplBroadcastTest, AMemberNamingNoKeyPackIsListedByTheOneItsMappingNames) {
  const PKP::Hash hash = le.env.WriteValueAndMapping(le.env.a, le.env.PackOfA().Build());
  le.AddPending(
      {ParticipantInfoUser(UserID("user-of-a"), le.env.a, "", le.env.device_a.PublicSigningKeyHex(),
                           JBDeviceID(), IdentityVisibility(), IdentityInfo())});
  le.Broadcast();

  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(1));
  ASSERT_EQ(links[0].link.state().keyed_size(), 1);
  EXPECT_EQ(links[0].link.state().keyed(0).key_pack_hash(), hashToProtoBytes(hash));
}

// At a heartbeat that writes no link the leader reads its current chain
// back. Each host call may take up to the read's limit: one call for each
// link would hold the worker, and every key and heartbeat behind it, for as
// many limits as joins and the whole list's size have made links.
struct CurrentChain {
  const char* name;
  // The members each broadcast adds, one link or more each.
  std::vector<int> batches;
};

class LplOwnChainReadBackTest : public ::testing::TestWithParam<CurrentChain> {
 protected:
  LplLeaderEnv le;
};

TEST_P(LplOwnChainReadBackTest, AQuietHeartbeatAsksTheHostOnceForTheWholeChain) {
  int first = 0;
  for (const int members : GetParam().batches) {
    le.AddPending(le.KeyedUsers(members, first));
    first += members;
    le.Broadcast();
  }
  const std::vector<std::string> chain = keysOf(le.WrittenLinks());
  const std::size_t before = le.env.app.ValueReadCalls().size();
  le.Broadcast();

  const std::vector<std::vector<std::string>> calls = le.env.app.ValueReadCalls();
  std::size_t link_calls = 0;
  std::vector<std::string> read;
  for (std::size_t i = before; i < calls.size(); ++i) {
    const bool links = std::any_of(calls[i].begin(), calls[i].end(), [](const std::string& key) {
      return key.starts_with(kMeetingValueLinkKeyPrefix);
    });
    if (!links) continue;
    ++link_calls;
    read.insert(read.end(), calls[i].begin(), calls[i].end());
  }
  EXPECT_EQ(link_calls, 1u) << "host calls to read back a chain of " << chain.size() << " links";
  EXPECT_THAT(read, ::testing::UnorderedElementsAreArray(chain));
}

INSTANTIATE_TEST_SUITE_P(Chains, LplOwnChainReadBackTest,
                         ::testing::Values(CurrentChain{"AWholeListOfThreeLinks", {250}},
                                           CurrentChain{"FifteenJoins", std::vector<int>(15, 1)},
                                           CurrentChain{"AWholeListAndTenJoins",
                                                        {150, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seat stores over a link of the leader's current chain before every
// quiet heartbeat, for N and then 4N rounds. Each round costs the leader one
// whole list, and what it keeps (the links it remembers to delete, those
// the store still holds, its current chain) is the same after 4N rounds as
// after N: no write, key or stored link piles up with the rounds.
TEST_F(LplBroadcastTest, ASeatSpoilingTheChainAtEveryQuietHeartbeatCostsOneWholeListARound) {
  le.AddPending(le.KeyedUsers(150));
  le.Broadcast();
  const std::size_t whole_list = le.WrittenLinks().size();
  struct Kept {
    std::size_t remembered;
    std::size_t stored;
    std::size_t current;
    bool operator==(const Kept&) const = default;
  };
  const auto spoilAndBroadcast = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      std::string key;
      le.runner->Locked([&](auto&, auto&) { key = le.runner->current_chain_.back().get_key(); });
      le.env.app.PutValue(key, prependLatestVersion({0xde, 0xad}));
      const std::size_t before = le.WrittenLinks().size();
      le.Broadcast();
      EXPECT_EQ(le.WrittenLinks().size() - before, whole_list) << "round " << i;
    }
    Kept kept{};
    le.runner->Locked([&](auto&, auto&) {
      kept.remembered = le.runner->link_keys_.size();
      kept.current = le.runner->current_chain_.size();
    });
    for (const std::string& key : keysOf(le.WrittenLinks())) {
      if (le.env.app.Value(key)) ++kept.stored;
    }
    return kept;
  };
  // After 20 and after 80 rounds: the chain restarts every twentieth version.
  const Kept after_n = spoilAndBroadcast(20);
  EXPECT_EQ(after_n.current, whole_list);
  const Kept after_4n = spoilAndBroadcast(60);
  EXPECT_TRUE(after_4n == after_n)
      << "remembered " << after_n.remembered << " -> " << after_4n.remembered << ", stored "
      << after_n.stored << " -> " << after_4n.stored << ", current " << after_n.current << " -> "
      << after_4n.current;
}

// The setter waits on the clock for an echo that a refused or lost write
// never sends; the worker must not run broadcasts of its own meanwhile.
class LplRefusedHeartbeatTest : public LplBroadcastTest {
 protected:
  LplRefusedHeartbeatTest() {
    le.AddPending(le.KeyedUsers(1, 0));
    le.Broadcast();
    le.StopWorker();
    le.env.app.InjectFault(kMeetingValueHeartbeatKey,
                           FakeMeetingApp::WriteFault::kRefuseCompareAndSet);
    le.AddPending(le.KeyedUsers(1, 1));
  }
  void BroadcastWithClock() {
    le.RunWithClock([&] { le.runner->Broadcast(le.worker_ctx, BroadcastCoalesceMode::Auto); });
  }
};

// Whatever made the compare-and-set fail, the heartbeat is written over the
// stored value at once and the chain goes on from it.
TEST_F(LplRefusedHeartbeatTest, ARefusedCompareAndSetIsFollowedByAPlainWrite) {
  BroadcastWithClock();
  const client::LPLHeartbeat stored = le.StoredHeartbeat();
  EXPECT_EQ(stored.data().counter(), 2u);
  le.runner->Locked([&](auto&, auto&) {
    EXPECT_FALSE(le.runner->force_heartbeat_);
    ASSERT_TRUE(le.runner->verified_last_hb_.has_value());
    EXPECT_EQ(le.runner->verified_last_hb_->get_hash(), WoofDigest(stored));
  });
}

// A writer that stores a new value under "hb" just before each of B's
// heartbeat writes, the write over the stored value included, refuses
// every compare-and-set. Each pass still ends with B's heartbeat stored,
// and costs B one write over the stored value, never more.
TEST_F(LplRefusedHeartbeatTest, AWriterBeforeEveryHeartbeatWriteCostsOneRewriteAPass) {
  std::vector<std::uint8_t> written = *le.env.app.Value(kMeetingValueHeartbeatKey);
  std::function<void()> write_first;
  write_first = [&] {
    written.push_back(0x5a);
    le.env.app.SetMeetingValue(kMeetingValueHeartbeatKey, written);
    le.links_setter.before_heartbeat = write_first;
  };
  for (std::uint32_t pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    le.links_setter.before_heartbeat = write_first;
    const int attempts = le.links_setter.heartbeat_attempts;
    BroadcastWithClock();
    EXPECT_EQ(le.links_setter.heartbeat_attempts - attempts, 2) << "one compare-and-set, one write";
    const client::LPLHeartbeat stored = le.StoredHeartbeat();
    EXPECT_TRUE(le.SignatureVerifies(stored));
    EXPECT_EQ(stored.data().counter(), 1 + pass);
  }
  le.links_setter.before_heartbeat = nullptr;
}

TEST_F(LplRefusedHeartbeatTest, FailedHeartbeatWriteForcesAHeartbeatAndKeepsItsLinksToDelete) {
  // The plain write over the stored value is lost as well.
  le.env.app.InjectFault(kMeetingValueHeartbeatKey, FakeMeetingApp::WriteFault::kLoseWrite);
  EXPECT_THROW(BroadcastWithClock(), SetMeetingValueException);

  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  le.runner->Locked([&](auto&, auto&) {
    EXPECT_TRUE(le.runner->force_heartbeat_);
    // Stored, the link is this leader's to delete once its chain ends.
    EXPECT_EQ(le.runner->link_keys_, keysOf(links));
  });
}

// The links this leader's store holds, of all it wrote.
std::size_t storedLinks(const LplLeaderEnv& le) {
  const auto links = le.WrittenLinks();
  return static_cast<std::size_t>(std::count_if(links.begin(), links.end(), [&](const auto& link) {
    return le.env.app.Value(link.key).has_value();
  }));
}

// Each round a newcomer's link is written and the heartbeat naming it fails,
// then is written at the next pass. However many chains the rounds restart,
// the store holds the links of one: after four times as many rounds, no
// more than after the first chain's.
TEST_F(LplBroadcastTest, HeartbeatWritesFailingAfterTheirLinksLeaveNoOldChainInTheStore) {
  le.AddPending(le.KeyedUsers(1, 0));
  le.Broadcast();
  constexpr int kRounds = 20;
  std::vector<std::size_t> stored;
  for (int round = 1; round <= 4 * kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    le.AddPending(le.KeyedUsers(1, round));
    le.links_setter.refuse_heartbeats = true;
    EXPECT_THROW(le.Broadcast(), SetMeetingValueException);
    le.links_setter.refuse_heartbeats = false;
    le.Broadcast();
    if (round % kRounds == 0) stored.push_back(storedLinks(le));
  }
  ASSERT_THAT(stored, SizeIs(4));
  EXPECT_LE(stored.front(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(stored.back(), stored.front())
      << "links stored after each " << kRounds << " rounds: " << ::testing::PrintToString(stored);
}

struct EarlyFailureCase {
  const char* name;
  // Makes the next broadcast fail before it writes anything.
  void (*arrange)(LplLeaderEnv& le, std::shared_ptr<Context>& ctx);
};

class LplBroadcastEarlyFailureTest : public ::testing::TestWithParam<EarlyFailureCase> {
 protected:
  LplLeaderEnv le;
};

TEST_P(LplBroadcastEarlyFailureTest, RestoresEverythingTheBroadcastMoved) {
  le.AddPending(le.KeyedUsers(1, 0));
  le.Broadcast();
  const auto pending = le.KeyedUsers(2, 1);
  le.AddPending(pending);
  le.runner->Locked([&](auto&, auto&) { le.runner->force_link_ = true; });
  std::shared_ptr<Context> ctx = le.worker_ctx;
  GetParam().arrange(le, ctx);

  struct Snapshot {
    std::uint32_t v, t;
    std::size_t keyed;
    std::vector<MeetingParticipant> next;
    std::string tail;
    bool force_link;
  };
  const auto snapshot = [&] {
    return le.runner->Locked([&](auto&, auto&) {
      Snapshot s{
          le.runner->state_->v,       le.runner->state_->t,  le.runner->state_->keyed.size(), {},
          le.runner->tail_link_hash_, le.runner->force_link_};
      if (le.runner->next_) {
        for (const auto& user : le.runner->next_->keyed) s.next.push_back(user.get_participant());
      }
      return s;
    });
  };
  const Snapshot before = snapshot();
  const std::size_t writes = le.env.app.log().Count("SetMeetingValue");

  EXPECT_ANY_THROW(le.BroadcastOn(ctx));

  const Snapshot after = snapshot();
  EXPECT_EQ(after.v, before.v);
  EXPECT_EQ(after.t, before.t);
  EXPECT_EQ(after.keyed, before.keyed);
  EXPECT_EQ(after.next, before.next);
  EXPECT_EQ(after.tail, before.tail);
  EXPECT_EQ(after.force_link, before.force_link);
  EXPECT_EQ(le.env.app.log().Count("SetMeetingValue"), writes);
}

INSTANTIATE_TEST_SUITE_P(Cases, LplBroadcastEarlyFailureTest,
                         ::testing::Values(
                             // A pending entry whose key-pack hash is cut short fails the links.
                             EarlyFailureCase{"BadMember",
                                              [](LplLeaderEnv& le, std::shared_ptr<Context>&) {
                                                ParticipantInfoUser bad(
                                                    UserID("u-bad"),
                                                    MeetingParticipant(MeetingUserID{0xee}, 99,
                                                                       "hw-bad", {}),
                                                    std::string(5, 'x'), "", JBDeviceID(),
                                                    IdentityVisibility(), IdentityInfo());
                                                le.AddPending({bad});
                                              }},
                             // Without the device key the heartbeat cannot be signed.
                             EarlyFailureCase{"NoDeviceKey",
                                              [](LplLeaderEnv&, std::shared_ptr<Context>& ctx) {
                                                ctx = Context::NewWorkerThreadContext(
                                                    Context::JB_MEETING);
                                              }}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class AfterTheRefusals { kWritten, kLeaderChange };

class LplBroadcastLinkRetryTest : public ::testing::TestWithParam<AfterTheRefusals> {
 protected:
  LplBroadcastLinkRetryTest()
      : host([this] {
          while (!done) {
            le.env.ja.Pump(le.env.main_ctx);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~LplBroadcastLinkRetryTest() override {
    done = true;
    host.join();
  }

  LplLeaderEnv le;
  std::atomic<bool> done{false};
  // The host answers the broadcast's reads and echoes its writes.
  std::thread host;
};

// Each broadcast while the host refuses the link's writes tries it once and
// fails, writing no heartbeat that names it. Once the writes pass, the next
// broadcast writes that very link and a heartbeat naming it; a leader change
// drops it unwritten.
TEST_P(LplBroadcastLinkRetryTest, ARefusedLinkIsTriedOnceABroadcastUntilWrittenWhileLeading) {
  le.AddPending(le.KeyedUsers(1));
  le.links_setter.refuse = true;
  const std::string tail =
      le.runner->Locked([&](auto&, auto&) { return le.runner->tail_link_hash_; });
  std::string refused_tail;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THROW(le.runner->Broadcast(le.worker_ctx, BroadcastCoalesceMode::Auto),
                 HeartbeatException);
    EXPECT_EQ(le.links_setter.link_attempts, attempt);
    EXPECT_FALSE(le.env.app.Value(kMeetingValueHeartbeatKey).has_value());
    const std::string now_tail =
        le.runner->Locked([&](auto&, auto&) { return le.runner->tail_link_hash_; });
    EXPECT_NE(now_tail, tail);
    if (attempt > 1) {
      EXPECT_EQ(now_tail, refused_tail) << "a link made anew";
    }
    refused_tail = now_tail;
  }
  le.links_setter.refuse = false;
  if (GetParam() == AfterTheRefusals::kLeaderChange) {
    const ParticipantInfoUser other = le.KeyedUser(le.env.a);
    le.runner->OnLeaderChange(
        le.worker_ctx,
        lpl::LeaderInfo(other, le.device_b.PublicEncryptionKey(), le.device_b.PublicSigningKey()));
    le.runner->Broadcast(le.worker_ctx, BroadcastCoalesceMode::Auto);
    EXPECT_EQ(le.links_setter.link_attempts, 3);
    EXPECT_FALSE(le.env.app.Value(kMeetingValueHeartbeatKey).has_value());
    return;
  }
  le.runner->Broadcast(le.worker_ctx, BroadcastCoalesceMode::Auto);
  EXPECT_EQ(le.links_setter.link_attempts, 4);
  ASSERT_EQ(le.WrittenLinks().size(), 1u);
  EXPECT_EQ(le.StoredHeartbeat().data().tail().hash_text(), refused_tail);
}

INSTANTIATE_TEST_SUITE_P(Cases, LplBroadcastLinkRetryTest,
                         ::testing::Values(AfterTheRefusals::kWritten,
                                           AfterTheRefusals::kLeaderChange),
                         [](const auto& info) {
                           return info.param == AfterTheRefusals::kWritten ? "Written"
                                                                           : "LeaderChange";
                         });

struct LinksBeforeARefusedOneCase {
  const char* name;
  // What follows the broadcast whose second link the host refused, run as
  // the worker runs it; whether the lead the links were made in goes on.
  bool (*then)(LplLeaderEnv& le);
};

// A list of two links whose second write fails leaves the first in the
// store, named by no heartbeat. The lead it was made in names it at its
// next pass; once that lead ends, whoever leads next never reads it, so it
// is deleted rather than left in the store for the rest of the meeting.
class LplLinksBeforeARefusedOneTest : public ::testing::TestWithParam<LinksBeforeARefusedOneCase> {
 protected:
  LplLeaderEnv le;
};

TEST_P(LplLinksBeforeARefusedOneTest, AreNamedByTheLeadTheyWereMadeInOrDeletedWhenItEnds) {
  le.AddPending(le.KeyedUsers(1, 0));
  le.Broadcast();
  le.StopWorker();
  le.runner->Locked([&](auto&, auto&) { le.runner->max_link_size_ = 1; });
  le.AddPending(le.KeyedUsers(3, 1));
  le.links_setter.refuse_from_link = le.links_setter.link_attempts + 2;
  EXPECT_THROW(le.Broadcast(), HeartbeatException);
  le.links_setter.refuse_from_link = 0;
  const std::vector<LplLeaderEnv::StoredLink> before = le.WrittenLinks();
  ASSERT_FALSE(before.empty());
  const std::string first = before.back().key;
  ASSERT_TRUE(le.env.app.Value(first).has_value());

  const bool lead_goes_on = GetParam().then(le);
  le.env.ja.Pump(le.env.main_ctx);
  if (lead_goes_on) {
    EXPECT_TRUE(le.env.app.Value(first).has_value()) << "named by the heartbeat";
    EXPECT_EQ(le.StoredHeartbeat().data().tail().hash_text(),
              le.runner->Locked([&](auto&, auto&) { return le.runner->tail_link_hash_; }));
  } else {
    EXPECT_FALSE(le.env.app.Value(first).has_value()) << "a link of an ended lead is left";
  }
}

// The lead moves to C, as the worker applies a leader change.
void leadMovesToC(LplLeaderEnv& le) {
  le.runner->OnLeaderChange(le.worker_ctx, le.LeaderOf(le.env.c, DeviceKey::KeyGen()));
  le.RunWithClock([&] { le.runner->SetLeaderInfo(le.worker_ctx); });
}

INSTANTIATE_TEST_SUITE_P(
    Leads, LplLinksBeforeARefusedOneTest,
    ::testing::Values(LinksBeforeARefusedOneCase{"TheLeadGoesOn",
                                                 [](LplLeaderEnv& le) {
                                                   le.RunWithClock([&] {
                                                     le.runner->Broadcast(
                                                         le.worker_ctx,
                                                         BroadcastCoalesceMode::Auto);
                                                   });
                                                   return true;
                                                 }},
                      LinksBeforeARefusedOneCase{"TheLeadMovesOn",
                                                 [](LplLeaderEnv& le) {
                                                   leadMovesToC(le);
                                                   return false;
                                                 }},
                      // Led again, it takes its list over afresh: the links
                      // kept from the earlier lead are never written on.
                      LinksBeforeARefusedOneCase{
                          "TheLeadMovesOnAndBack",
                          [](LplLeaderEnv& le) {
                            leadMovesToC(le);
                            le.runner->OnLeaderChange(le.worker_ctx, le.leader);
                            le.RunWithClock([&] { le.runner->SetLeaderInfo(le.worker_ctx); });
                            return false;
                          }},
                      // Named elsewhere and back before the worker applies either change:
                      // the lead is a new one all the same.
                      LinksBeforeARefusedOneCase{
                          "TheLeadMovesOnAndBackUnseen",
                          [](LplLeaderEnv& le) {
                            le.runner->OnLeaderChange(le.worker_ctx,
                                                      le.LeaderOf(le.env.c, DeviceKey::KeyGen()));
                            le.runner->OnLeaderChange(le.worker_ctx, le.leader);
                            le.RunWithClock([&] { le.runner->SetLeaderInfo(le.worker_ctx); });
                            return false;
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LplLeaderLoopTest, TheWorkerPublishesOnBecomingLeaderAndAgainWhenTheListGains) {
  LplLeaderEnv le;
  le.runner->Locked([&](auto&, auto&) {
    le.runner->li_ = lpl::LeaderInfo();
    le.runner->is_leader_ = false;
  });
  le.runner->stalled = false;
  le.runner->OnLeaderChange(le.worker_ctx, le.leader);
  ASSERT_TRUE(le.pump.PumpUntil([&] { return le.env.app.Value("hb").has_value(); }));
  const client::LPLHeartbeat first = le.StoredHeartbeat();
  EXPECT_TRUE(first.data().annex_1().first_heartbeat());
  EXPECT_TRUE(le.SignatureVerifies(first));
  EXPECT_TRUE(le.pump.PumpUntil([&] { return le.runner->GetBootstrapStatus()->IsResolved(); }));

  // A newcomer goes out at the next two-second wake-up, not after ten.
  le.runner->AddKeyedParticipant(le.worker_ctx, le.KeyedUsers(1).front());
  le.env.user.clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(
      le.pump.PumpUntil([&] { return le.env.app.log().Count("SetMeetingValueIfPrevious") > 0; }));
  ASSERT_TRUE(le.pump.PumpUntil([&] { return le.StoredHeartbeat().data().counter() == 2; }));
  // The bootstrap's link lists the leader, the next one the newcomer.
  const auto links = le.WrittenLinks();
  ASSERT_THAT(links, SizeIs(2));
  EXPECT_EQ(links[0].link.state().keyed_size(), 1);
  EXPECT_EQ(links[1].link.state().keyed_size(), 1);
  EXPECT_EQ(links[1].link.prev().hash_text(), hashText(links[0].link.state()));
  const client::LPLHeartbeat second = le.StoredHeartbeat();
  EXPECT_EQ(second.data().tail().hash_text(), hashText(links[1].link.state()));
  EXPECT_EQ(second.data().annex_1().previous_heartbeat_hash(), hashToProtoBytes(WoofDigest(first)));
  EXPECT_TRUE(le.SignatureVerifies(second));
}

TEST(LplBreakoutBroadcastTest, ABreakoutRoomListIsCheckedAgainstItsParentExceptWhileBootstrapping) {
  LplLeaderEnv le(MeetingType::BOROOM);
  le.AddPending(le.KeyedUsers(1));
  std::shared_ptr<Context> bootstrap = le.worker_ctx->Clone();
  bootstrap->SetBoolValue(lpl::kBootstrapCtxKey, true);
  le.BroadcastOn(bootstrap);
  EXPECT_THAT(le.WrittenLinks(), SizeIs(1));

  // Outside the bootstrap the parent meeting must confirm every keyed
  // participant; a list it cannot confirm (here: no parent meeting) is not
  // published.
  const std::size_t writes = le.env.app.log().Count("SetMeetingValue");
  EXPECT_THAT([&] { le.Broadcast(); },
              testing_util::ThrowsInternalError<ClientException>(
                  1002, 0, "GetMeeting: meeting not found: id: meeting-id typ: master"));
  EXPECT_EQ(le.env.app.log().Count("SetMeetingValue"), writes);
}

TEST(LplLinkKeyTest, NamesALinkByTwentyCharactersOfItsHash) {
  try {
    lpl::Runner::linkKey(std::string(19, 'a'));
    ADD_FAILURE() << "a 19-character hash was accepted";
  } catch (const HeartbeatException& e) {
    EXPECT_EQ(e.get_reason(), static_cast<HeartbeatFailureServerReason>(5));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("invalid link hash of size: 19"));
  }
  EXPECT_EQ(lpl::Runner::linkKey(std::string(20, 'b')), "lpl_" + std::string(20, 'b'));
  EXPECT_EQ(lpl::Runner::linkKey(std::string(20, 'c') + std::string(44, 'd')),
            "lpl_" + std::string(20, 'c'));
}

}  // namespace
}  // namespace jexobase::testing
