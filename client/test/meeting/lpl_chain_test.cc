// A follower's reads of the leader's list: the chain walk from a heartbeat's
// tail back to the last applied link, each link checked against the hash
// that led to it and played back oldest first; the key packs warmed for the
// playback; the heartbeat a bootstrap starts from; a breakout room's parent
// meeting keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/participant_roles.h"
#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/outside_wait.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "core/protocol_constants.h"
#include "meeting/lpl_chain_env.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "support/clock_waiting_work.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/long_run_rounds.h"
#include "support/meeting_hub.h"
#include "support/scoped_testing_switch.h"
#include "util/compression.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_util::ThrowsHeartbeatException;
using testing_util::ThrowsInternalError;

std::string hashOf(const client::LPLState& state) { return hexEncodeUnchecked(WoofDigest(state)); }

// A state that hashes apart from others of other versions.
client::LPLState stateOfVersion(std::uint32_t version) {
  client::LPLState state;
  state.set_version(version);
  return state;
}

// A link after `prev`, as the leader writes it: its state names prev too.
client::LPLChainLink linkOf(const client::LPLState& state, const std::string& prev = "") {
  client::LPLChainLink link;
  *link.mutable_state() = state;
  if (!prev.empty()) {
    link.mutable_prev()->set_hash_text(prev);
    link.mutable_state()->mutable_annex_1()->set_prev_link_hash(prev);
    storeAnnex1Digest(*link.mutable_state());
  }
  return link;
}

// The links, newest first, as a walk hands them on.
lpl::ChainLinks chainOf(std::initializer_list<client::LPLChainLink> links) {
  lpl::ChainLinks chain;
  for (const client::LPLChainLink& link : links) {
    client::LPLChainLink* copy = chain.New();
    *copy = link;
    chain.push_back(copy);
  }
  return chain;
}

std::vector<std::uint8_t> bytesOf(const google::protobuf::MessageLite& message) {
  const std::string bytes = protoSerializeToString(message);
  return {bytes.begin(), bytes.end()};
}

// A member of a link: `user`'s key pack, under `name` when one is given.
client::LPLMember memberOf(const ParticipantInfoUser& user, const std::string& name = "") {
  client::LPLMember member;
  member.set_key_pack_hash(user.get_pkp_hash());
  if (!name.empty()) member.mutable_profile()->set_user_name(name);
  return member;
}

std::vector<MeetingParticipant> participantsOf(const lpl::State& state) {
  std::vector<MeetingParticipant> participants;
  for (const ParticipantInfoUser& entry : state.keyed) {
    participants.push_back(entry.get_participant());
  }
  return participants;
}

class LplChainTest : public ::testing::Test {
 protected:
  std::vector<std::string> logged(const std::string& function) const {
    return LoggedLevelsAndMessages(env.le.env.user.logger, "LPL", function);
  }

  std::string linkSource() const { return env.le.leader.leader.get_participant().printf(); }

  LplChainEnv env;
};

TEST_F(LplChainTest, AFirstChainOfThreeLinksIsPlayedBackOldestFirst) {
  const auto users = env.le.KeyedUsers(3);
  const auto hashes = env.Publish({{env.le.leader.leader, users[0]}, {users[1]}, {users[2]}});

  lpl::State state;
  lpl::State::UIDByParticipant uids;
  const auto links = env.Apply(hashes[2], state, uids);

  // Newest first, each naming the one before; the walk ends at the first.
  ASSERT_THAT(links, SizeIs(3));
  EXPECT_EQ(links[0].prev().hash_text(), hashes[1]);
  EXPECT_EQ(links[1].prev().hash_text(), hashes[0]);
  EXPECT_THAT(links[2].prev().hash_text(), IsEmpty());
  EXPECT_THAT(participantsOf(state),
              ElementsAre(env.le.env.b, users[0].get_participant(), users[1].get_participant(),
                          users[2].get_participant()));
  EXPECT_THAT(uids, SizeIs(4));
  for (const std::string& hash : hashes) {
    EXPECT_EQ(env.Reads(lpl::Runner::linkKey(hash)), 1) << hash;
  }
  EXPECT_THAT(logged("verifyAndApplyChainUpdateWithMutables"),
              ::testing::Contains("D playing back 3 links"));
}

TEST_F(LplChainTest, TheWalkStopsAtTheLastAppliedTail) {
  const auto users = env.le.KeyedUsers(3);
  const auto hashes = env.Publish({{env.le.leader.leader, users[0]}, {users[1]}, {users[2]}});
  // Each batch was one publication, one version up.
  const std::uint32_t first_version =
      env.le.runner->Locked([&](auto&, auto&) { return env.le.runner->state_->v; }) - 2;
  env.reader->Locked([&](auto&, auto&) {
    env.reader->tail_link_hash_ = hashes[0];
    env.reader->state_->v = first_version;
  });

  EXPECT_THAT(env.Walk(hashes[2]), SizeIs(2));
  EXPECT_EQ(env.Reads(lpl::Runner::linkKey(hashes[0])), 0);
  EXPECT_THAT(env.Walk(hashes[0]), IsEmpty());
}

TEST_F(LplChainTest, PastMembersAsTheLeaderWritesThemPassTheCheck) {
  const ParticipantInfoUser gone = env.le.KeyedUsers(1)[0];
  client::LPLState state = stateOfVersion(1);
  env.le.runner->toLPLPastMember(env.le.worker_ctx, gone, state.add_left());
  env.le.runner->toLPLPastMember(env.le.worker_ctx, gone, state.add_kicked());
  storeAnnex1Digest(state);

  EXPECT_THAT(env.Walk(env.StoreLink(linkOf(state))), SizeIs(1));
}

// The store rewrites the prev of a genuine link (its state, and so its
// hash, untouched) to lead to a link of its own making.
TEST_F(LplChainTest, ALinkWhosePrevItsStateDoesNotNameIsRefused) {
  const std::string first = env.StoreLink(linkOf(stateOfVersion(1)));
  const std::string forged = env.StoreLink(linkOf(stateOfVersion(2), first));
  client::LPLChainLink genuine = linkOf(stateOfVersion(3), first);
  const std::string tail = env.StoreLink(genuine);
  genuine.mutable_prev()->set_hash_text(forged);
  env.StoreLinkAs(tail, genuine);

  EXPECT_THAT(
      [&] { env.Walk(tail); },
      ThrowsHeartbeatException(24, "HeartbeatException: link prev is not the one its state names"));
}

TEST_F(LplChainTest, VersionsRunWithoutGapsDownToTheAppliedOne) {
  const std::string first = env.StoreLink(linkOf(stateOfVersion(1)));
  const std::string skipped = env.StoreLink(linkOf(stateOfVersion(3), first));
  const std::string second = env.StoreLink(linkOf(stateOfVersion(2), first));
  const std::string third = env.StoreLink(linkOf(stateOfVersion(3), second));
  EXPECT_THAT([&] { env.Walk(skipped); },
              ThrowsHeartbeatException(25, "HeartbeatException: chain version 1 before 3"));
  EXPECT_THAT(env.Walk(third), SizeIs(3));

  // Resuming after version 1, the walk must not stop short of version 2.
  env.reader->Locked([&](auto&, auto&) {
    env.reader->tail_link_hash_ = second;
    env.reader->state_->v = 1;
  });
  EXPECT_THAT(
      [&] { env.Walk(third); },
      ThrowsHeartbeatException(25, "HeartbeatException: chain resumes at version 3 after 1"));
  env.reader->Locked([&](auto&, auto&) { env.reader->state_->v = 2; });
  EXPECT_THAT(env.Walk(third), SizeIs(1));
}

// A walk reads at most ten thousand links: one more is the leader's fault,
// however sound each link is. The links go into the store unrecorded, and
// the host answers the walk's reads in place.
TEST_F(LplChainTest, AWalkReadsTenThousandLinksAndNoMore) {
  constexpr int kWalked = 10000;
  std::vector<std::string> hashes;
  for (int i = 0; i <= kWalked; ++i) {
    const client::LPLChainLink link =
        linkOf(stateOfVersion(1), hashes.empty() ? "" : hashes.back());
    hashes.push_back(hashOf(link.state()));
    env.PutValue(lpl::Runner::linkKey(hashes.back()), zlibDeflate(bytesOf(link)));
  }
  const auto walked = [&](const std::string& tail) {
    lpl::ChainLinks links;
    env.OnReaderHere([&](std::unique_lock<std::mutex>& lock) {
      env.reader->fetchAndVerifyChain(env.ctx, links, env.le.env.c, env.le.leader, tail, lock);
    });
    return links.size();
  };
  EXPECT_EQ(walked(hashes[kWalked - 1]), static_cast<std::size_t>(kWalked));
  EXPECT_THAT([&] { walked(hashes[kWalked]); },
              ThrowsHeartbeatException(26, "HeartbeatException: chain longer than 10000 links"));
}

// The pause after each empty answer, as the retry lines name it.
constexpr std::chrono::milliseconds kValueRetryPause{100};

// Each empty answer is followed by a pause on the user's clock, not the
// system's; `fails` matches the read's failure after the last.
void expectReadsPauseOnTheUsersClock(LplChainEnv& env, const std::string& key,
                                     const std::function<void(std::unique_lock<std::mutex>&)>& read,
                                     const ::testing::Matcher<std::function<void()>>& fails) {
  const ScopedTestingSwitch pauses_as_built(false);
  ExpectWorkPausesOn(
      env.le.env.user.clock, std::vector<std::chrono::milliseconds>(5, kValueRetryPause),
      [&] { return static_cast<std::size_t>(env.Reads(key)); },
      [&] { EXPECT_THAT([&] { env.OnReaderHere(read); }, fails); });
  EXPECT_EQ(env.Reads(key), 5);
}

TEST_F(LplChainTest, ALinkValueThatStaysEmptyIsReadFiveTimes) {
  const std::string hash = hashOf(stateOfVersion(9));
  const std::string key = lpl::Runner::linkKey(hash);

  expectReadsPauseOnTheUsersClock(
      env, key,
      [&](std::unique_lock<std::mutex>& lock) {
        lpl::ChainLinks links;
        env.reader->fetchAndVerifyChain(env.ctx, links, env.le.env.c, env.le.leader, hash, lock);
      },
      ThrowsHeartbeatException(15, "HeartbeatException: chain link key '" + key + "' from " +
                                       linkSource() + " empty in meeting value store"));
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) {
    expected.push_back("D retry(" + std::to_string(i) + "/5) chain link key '" + key + "' from " +
                       linkSource() + " not found in meeting value store (sleeping for100 ms)");
  }
  EXPECT_EQ(logged("fetchLink"), expected);
}

// What a stored link value can be wrong in, and the failure it gives.
struct BadLinkCase {
  std::string name;
  // Stores the value; returns the tail to walk from.
  std::function<std::string(LplChainEnv&)> store;
  std::function<void(const std::function<void()>& walk, const std::string& key)> expect;
};

TEST_F(LplChainTest, EveryBadLinkValueFailsWithItsOwnError) {
  const client::LPLState plain = stateOfVersion(3);
  const auto expectHeartbeatFailure = [](int reason, const std::string& detail) {
    return [=](const std::function<void()>& walk, const std::string&) {
      EXPECT_THAT(walk, ThrowsHeartbeatException(reason, "HeartbeatException: " + detail));
    };
  };
  const std::vector<BadLinkCase> cases = {
      {"not compressed",
       [&](LplChainEnv& e) {
         e.StoreValue(lpl::Runner::linkKey(hashOf(plain)), bytesOf(linkOf(plain)));
         return hashOf(plain);
       },
       [&](const std::function<void()>& walk, const std::string& key) {
         EXPECT_THAT(walk, ThrowsHeartbeatException(
                               16, StartsWith("HeartbeatException: failed to decompress chain "
                                              "link key " +
                                              key + " from " + linkSource() + ": ")));
       }},
      {"compressed but not a link",
       [&](LplChainEnv& e) {
         const std::string hash = hashOf(stateOfVersion(4));
         e.StoreValue(lpl::Runner::linkKey(hash), zlibDeflate({0xff, 0xff, 0xff}));
         return hash;
       },
       [](const std::function<void()>& walk, const std::string&) {
         EXPECT_THAT(walk, ThrowsInternalError<ProtobufParseException>(
                               6001, 2, "parsing message error: client.LPLChainLink"));
       }},
      {"named by upper-case hex",
       [&](LplChainEnv& e) {
         std::string upper = hashOf(stateOfVersion(5));
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.StoreLinkAs(upper, linkOf(stateOfVersion(5)));
         return upper;
       },
       expectHeartbeatFailure(13, "link hash does not match computed hash")},
      {"state annex without its digest",
       [&](LplChainEnv& e) {
         client::LPLState state = stateOfVersion(6);
         state.mutable_annex_1()->set_left_total(3);
         return e.StoreLink(linkOf(state));
       },
       expectHeartbeatFailure(14, "hash mismatch on V1 annex for left totals")},
      {"state annex changed after its digest",
       [&](LplChainEnv& e) {
         client::LPLState state = stateOfVersion(7);
         state.mutable_annex_1()->set_left_total(3);
         storeAnnex1Digest(state);
         state.mutable_annex_1()->set_left_total(4);
         return e.StoreLink(linkOf(state));
       },
       expectHeartbeatFailure(14, "hash mismatch on V1 annex for left totals")},
      {"past member annex changed after its digest",
       [&](LplChainEnv& e) {
         client::LPLState state = stateOfVersion(8);
         client::LPLPastMember* kicked = state.add_kicked();
         kicked->set_user_id("user-k");
         storeAnnex1Digest(*kicked);
         kicked->mutable_annex_1()->set_can_be_hidden(true);
         return e.StoreLink(linkOf(state));
       },
       expectHeartbeatFailure(14, "hash mismatch on V1 annex of LPLPastMember")},
  };
  for (const BadLinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tail = c.store(env);
    c.expect([&] { env.Walk(tail); }, lpl::Runner::linkKey(tail));
  }
}

TEST_F(LplChainTest, AFollowerRefusesAListThatDoesNotKeyTheLeader) {
  const auto users = env.le.KeyedUsers(1);
  const std::string tail = env.Publish({{users[0]}})[0];
  lpl::State state;
  lpl::State::UIDByParticipant uids;

  EXPECT_THAT(
      [&] { env.Apply(tail, state, uids); },
      ThrowsHeartbeatException(19, "HeartbeatException: leader (" + env.le.leader.leader.printf() +
                                       ") should be a keyed participant"));

  // The leader taking over such a list keys itself later.
  env.reader->Locked([&](auto&, auto&) { env.reader->is_leader_ = true; });
  lpl::State taken;
  EXPECT_THAT(env.Apply(tail, taken, uids), SizeIs(1));
  EXPECT_THAT(participantsOf(taken), ElementsAre(users[0].get_participant()));
}

TEST_F(LplChainTest, KeyPackHashesRepeatedOverLinksAreRequestedOnce) {
  const auto users = env.le.KeyedUsers(2);
  client::LPLState first = stateOfVersion(1);
  *first.add_keyed() = memberOf(users[1]);
  *first.add_keyed() = memberOf(users[0]);
  client::LPLState second = stateOfVersion(2);
  *second.add_keyed() = memberOf(users[0]);
  *second.add_keyed() = memberOf(users[1]);
  *second.add_keyed() = memberOf(users[0]);

  env.Prepopulate(chainOf({linkOf(second), linkOf(first)}));

  for (const ParticipantInfoUser& user : users) {
    EXPECT_EQ(env.Reads(pkpHashToMeetingValueKey(protoBytesToHash(user.get_pkp_hash()))), 1);
  }
}

TEST_F(LplChainTest, AMemberRepeatedOverLinksTakesTheProfileOfItsNewestLink) {
  const auto users = env.le.KeyedUsers(1);
  const ParticipantInfoUser& leader = env.le.leader.leader;
  const std::vector<std::vector<std::string>> cases = {
      {"old", "new"}, {"old", "new", "old"}, {"same", "same"}};
  std::uint32_t version = 0;
  for (const auto& names : cases) {
    SCOPED_TRACE(names.back() + " after " + std::to_string(names.size()) + " links");
    std::string tail;
    for (const std::string& name : names) {
      client::LPLState state = stateOfVersion(++version);
      *state.add_keyed() = memberOf(leader, "leader");
      *state.add_keyed() = memberOf(users[0], name);
      tail = env.StoreLink(linkOf(state, tail));
    }

    lpl::State state;
    lpl::State::UIDByParticipant uids;
    env.Apply(tail, state, uids);

    const ParticipantInfoUser* entry = state.keyed.find(users[0].ToMapKey());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->get_participant().profile.user_name, names.back());
    EXPECT_EQ(entry->get_uid(), users[0].get_uid());
    EXPECT_EQ(entry->get_pkp_hash(), users[0].get_pkp_hash());
    EXPECT_EQ(entry->get_device_public_key_hex(), users[0].get_device_public_key_hex());
    EXPECT_EQ(state.keyed.find(leader.ToMapKey())->get_participant().profile.user_name, "leader");
  }
}

TEST_F(LplChainTest, AMemberWhoLeftAndCameBackAtTheSamePlaceIsKeyedAgain) {
  const auto users = env.le.KeyedUsers(1);
  const ParticipantInfoUser& leader = env.le.leader.leader;
  std::string tail;
  std::uint32_t version = 0;
  // The second link still lists the member at its place, as well as among
  // those who left.
  for (const bool leaves : {false, true, false}) {
    client::LPLState state = stateOfVersion(++version);
    state.add_keyed()->set_key_pack_hash(leader.get_pkp_hash());
    state.add_keyed()->set_key_pack_hash(users[0].get_pkp_hash());
    if (leaves) env.le.runner->toLPLPastMember(env.le.worker_ctx, users[0], state.add_left());
    storeAnnex1Digest(state);
    tail = env.StoreLink(linkOf(state, tail));
  }

  lpl::State state;
  lpl::State::UIDByParticipant uids;
  env.Apply(tail, state, uids);

  EXPECT_THAT(participantsOf(state),
              ElementsAre(leader.get_participant(), users[0].get_participant()));
  EXPECT_TRUE(state.left.empty());
}

TEST_F(LplChainTest, MembersThatChangePlacesBetweenLinksKeepTheirOwnKeyPacks) {
  const auto users = env.le.KeyedUsers(2);
  const ParticipantInfoUser& leader = env.le.leader.leader;
  std::string tail;
  std::uint32_t version = 0;
  for (const std::vector<const ParticipantInfoUser*>& order :
       std::vector<std::vector<const ParticipantInfoUser*>>{
           {&leader, &users[0], &users[1]}, {&leader, &users[1], &users[0]}, {&users[1]}}) {
    client::LPLState state = stateOfVersion(++version);
    for (const ParticipantInfoUser* user : order) {
      state.add_keyed()->set_key_pack_hash(user->get_pkp_hash());
    }
    tail = env.StoreLink(linkOf(state, tail));
  }

  lpl::State state;
  lpl::State::UIDByParticipant uids;
  env.Apply(tail, state, uids);

  for (const ParticipantInfoUser* user : {&leader, &users[0], &users[1]}) {
    const ParticipantInfoUser* entry = state.keyed.find(user->ToMapKey());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->get_pkp_hash(), user->get_pkp_hash());
    EXPECT_EQ(entry->get_device_public_key_hex(), user->get_device_public_key_hex());
    EXPECT_EQ(uids.at(user->ToMapKey()), user->get_uid());
  }
}

TEST_F(LplChainTest, AnEntryAMemberAtAnotherPlaceReplacedIsStoredAgain) {
  const auto users = env.le.KeyedUsers(1);
  const ParticipantInfoUser& leader = env.le.leader.leader;
  // The older link lists the member twice, so its second place replaces the
  // entry its first place made; the newer link keeps only the first place,
  // the same as before, while the entry is no longer what it made.
  client::LPLState older = stateOfVersion(1);
  *older.add_keyed() = memberOf(leader, "leader");
  *older.add_keyed() = memberOf(users[0], "first");
  *older.add_keyed() = memberOf(users[0], "second");
  client::LPLState newer = stateOfVersion(2);
  *newer.add_keyed() = memberOf(leader, "leader");
  *newer.add_keyed() = memberOf(users[0], "first");
  const std::string tail = env.StoreLink(linkOf(newer, env.StoreLink(linkOf(older))));

  lpl::State state;
  lpl::State::UIDByParticipant uids;
  env.Apply(tail, state, uids);

  EXPECT_THAT(participantsOf(state),
              ElementsAre(leader.get_participant(), users[0].get_participant()));
  EXPECT_EQ(state.keyed.find(users[0].ToMapKey())->get_participant().profile.user_name, "first");
}

TEST_F(LplChainTest, AKeyPackTheBatchMissedIsFetchedAloneAndThePlaybackReportsIt) {
  const PKP::Hash unreadable{0x42};
  const std::string key = pkpHashToMeetingValueKey(unreadable);
  env.StoreValue(key, {0xff, 0xff});
  client::LPLState state = stateOfVersion(1);
  state.add_keyed()->set_key_pack_hash(env.le.leader.leader.get_pkp_hash());
  state.add_keyed()->set_key_pack_hash(hashToProtoBytes(unreadable));

  lpl::State applied;
  lpl::State::UIDByParticipant uids;
  EXPECT_THAT([&] { env.Apply(env.StoreLink(linkOf(state)), applied, uids); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: client.ParticipantKeyPackP2"));
  EXPECT_EQ(env.Reads(key), 2);
  EXPECT_THAT(logged("prepopulatePKPHashes"),
              ElementsAre(StartsWith("D failed to prepopulate pkp hashes: ")));
  EXPECT_THAT(logged("fromStateLocked"),
              ElementsAre(StartsWith("E failed to add keyed member: pkp_hash: " +
                                     hexEncodeUnchecked(unreadable) + " err: ")));
  // The member before it stays played back.
  EXPECT_THAT(participantsOf(applied), ElementsAre(env.le.leader.leader.get_participant()));
}

TEST_F(LplChainTest, AKeyPackFailureIsOnlyLogged) {
  const PKP::Hash unreadable{0x42};
  env.StoreValue(pkpHashToMeetingValueKey(unreadable), {0xff, 0xff});
  client::LPLState state = stateOfVersion(1);
  state.add_keyed()->set_key_pack_hash(hashToProtoBytes(unreadable));

  env.Prepopulate(chainOf({linkOf(state)}));
  const auto lines = logged("prepopulatePKPHashes");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], StartsWith("D failed to prepopulate pkp hashes: "));

  // A member hash of another length is the link's fault, not the cache's.
  state.mutable_keyed(0)->set_key_pack_hash(std::string(31, 'h'));
  EXPECT_THAT([&] { env.Prepopulate(chainOf({linkOf(state)})); },
              ThrowsInternalError<InternalError>(1, 60,
                                                 "protoBytesToHash: unexpected input length 31 "
                                                 "expected: 32"));
}

// Heartbeat t, marked so that two heartbeats of the same t tell apart.
client::LPLHeartbeat heartbeatAt(std::uint32_t t, std::uint32_t mark = 0) {
  client::LPLHeartbeat heartbeat;
  heartbeat.mutable_data()->set_counter(t);
  heartbeat.mutable_data()->set_version(mark);
  return heartbeat;
}

TEST_F(LplChainTest, AFollowersBootstrapTakesTheNewestHeartbeatAndEmptiesTheQueue) {
  constexpr std::uint32_t kFetched = 1;
  constexpr std::uint32_t kQueued = 2;
  struct Case {
    std::vector<std::uint32_t> queued;
    std::uint32_t fetched;
    std::uint32_t t;
    std::uint32_t from;
  };
  const std::vector<Case> cases = {
      {{7, 9}, 8, 9, kQueued},
      {{7, 9}, 9, 9, kFetched},
      {{7, 9}, 10, 10, kFetched},
      {{}, 8, 8, kFetched},
  };
  env.reader->WithLock([&](auto&) { env.reader->li_ = env.le.leader; });
  for (const Case& c : cases) {
    SCOPED_TRACE("fetched t " + std::to_string(c.fetched));
    env.StoreHeartbeat(env.le.SignedByB(heartbeatAt(c.fetched, kFetched).data()));
    env.reader->Locked([&](auto&, auto&) {
      for (std::uint32_t t : c.queued) {
        env.reader->recvd_hbs_.push_back(env.le.SignedByB(heartbeatAt(t, kQueued).data()));
      }
    });

    const client::LPLHeartbeat got = env.LastHeartbeatForBootstrap();

    EXPECT_EQ(got.data().counter(), c.t);
    EXPECT_EQ(got.data().version(), c.from);
    EXPECT_EQ(env.reader->Locked([&](auto&, auto&) { return env.reader->recvd_hbs_.size(); }), 0u);
  }
  EXPECT_THAT(
      logged("getLastHeartbeatForBootstrap"),
      ::testing::Contains("D the waiting heartbeat is the newest a leader signed: t: 9 held t: 8"));
}

TEST_F(LplChainTest, ALeadersBootstrapTakesTheStoredHeartbeatAndLeavesTheQueue) {
  env.StoreHeartbeat(heartbeatAt(8));
  env.reader->Locked([&](auto&, auto&) {
    env.reader->is_leader_ = true;
    env.reader->recvd_hbs_ = {heartbeatAt(7), heartbeatAt(9)};
  });

  EXPECT_EQ(env.LastHeartbeatForBootstrap().data().counter(), 8u);
  EXPECT_EQ(env.reader->Locked([&](auto&, auto&) { return env.reader->recvd_hbs_.size(); }), 2u);
}

TEST_F(LplChainTest, AVerifiedHeartbeatHeldIsUsedWithoutReading) {
  env.StoreHeartbeat(heartbeatAt(8));
  env.reader->Locked([&](auto&, auto&) {
    env.reader->verified_last_hb_.emplace(heartbeatAt(5));
    env.reader->recvd_hbs_ = {heartbeatAt(9)};
  });

  EXPECT_EQ(env.LastHeartbeatForBootstrap().data().counter(), 5u);
  EXPECT_EQ(env.Reads(kMeetingValueHeartbeatKey), 0);
  EXPECT_EQ(env.reader->Locked([&](auto&, auto&) { return env.reader->recvd_hbs_.size(); }), 1u);
  EXPECT_THAT(logged("getLastHeartbeatForBootstrap"),
              ::testing::Contains("I using last stored heartbeat"));
}

// Nothing stored and a value that is no heartbeat are alike: no heartbeat
// to follow yet. A read the host failed is its own failure, never that.
TEST_F(LplChainTest, AMissingOrUnreadableHeartbeatFailsTheBootstrapRead) {
  const auto none =
      ThrowsHeartbeatException(17, "HeartbeatException: no heartbeat in meeting value store");
  expectReadsPauseOnTheUsersClock(
      env, kMeetingValueHeartbeatKey,
      [&](std::unique_lock<std::mutex>& lock) {
        env.reader->getLastHeartbeatForBootstrap(env.ctx, lock);
      },
      none);
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) {
    expected.push_back("D retry(" + std::to_string(i) +
                       "/5) last heartbeat not found in meeting value store (sleeping for 100ms)");
  }
  auto lines = logged("getLastHeartbeatForBootstrap");
  std::erase_if(lines,
                [](const std::string& line) { return line.find("retry(") == std::string::npos; });
  EXPECT_EQ(lines, expected);

  env.StoreValue(kMeetingValueHeartbeatKey, {0xff, 0xff});
  EXPECT_THAT([&] { env.LastHeartbeatForBootstrap(); }, none);
  EXPECT_EQ(env.Reads(kMeetingValueHeartbeatKey), 6);

  env.le.env.app.BeforeNextRead(kMeetingValueHeartbeatKey, [] {
    throw std::runtime_error("the host's store is unavailable");
  });
  EXPECT_THAT([&] { env.LastHeartbeatForBootstrap(); },
              ::testing::Throws<std::exception>(::testing::Property(
                  &std::exception::what, AllOf(HasSubstr("the host's store is unavailable"),
                                               ::testing::Not(HasSubstr("no heartbeat"))))));
  EXPECT_EQ(env.Reads(kMeetingValueHeartbeatKey), 7);
}

// The pause between two reads of a value the host does not have yet is
// told to the thread's watcher, which may cancel it to make room: the read
// then gives up at once, with no read after it.
class CancelingWatcher final : public OutsideWaitWatcher {
 public:
  explicit CancelingWatcher(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  void WaitBegins(const std::string&, bool, std::uint64_t) override {
    ++begun;
    ctx_->Cancel();
  }
  void WaitEnds() override {}
  int begun = 0;

 private:
  const std::shared_ptr<Context> ctx_;
};

TEST_F(LplChainTest, AWatcherCancelEndsTheRetryPauseOfEitherRead) {
  const ScopedTestingSwitch pauses_as_built(false);
  const std::string hash = hashOf(stateOfVersion(9));
  struct Case {
    const char* name;
    std::string key;
    std::function<void(const std::shared_ptr<Context>&, std::unique_lock<std::mutex>&)> read;
  };
  const std::vector<Case> cases = {
      {"a chain link", lpl::Runner::linkKey(hash),
       [&](const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock) {
         lpl::ChainLinks links;
         env.reader->fetchAndVerifyChain(ctx, links, env.le.env.c, env.le.leader, hash, lock);
       }},
      {"the bootstrap heartbeat", kMeetingValueHeartbeatKey,
       [&](const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock) {
         env.reader->getLastHeartbeatForBootstrap(ctx, lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Context> ctx = env.ctx->Clone();
    CancelingWatcher watcher(ctx);
    EXPECT_THROW(env.OnReaderHere([&](std::unique_lock<std::mutex>& lock) {
      const OutsideWaitWatch watch(&watcher);
      c.read(ctx, lock);
    }),
                 ContextCanceledException);
    EXPECT_EQ(watcher.begun, 1);
    EXPECT_EQ(env.Reads(c.key), 1);
  }
}

TEST_F(LplChainTest, ABreakoutRoomWithoutItsParentMeetingFails) {
  EXPECT_THAT([&] { env.reader->fetchBreakoutRoomParentDeviceKeys(env.ctx); },
              ThrowsInternalError<ClientException>(
                  1002, 0, "GetMeeting: meeting not found: id: meeting-id typ: master"));

  const auto lookups = env.finder.lookups();
  ASSERT_THAT(lookups, SizeIs(1));
  EXPECT_EQ(lookups[0].uid, env.le.env.user.gctx.GetUID());
  EXPECT_EQ(lookups[0].meeting_id, env.le.meeting.meeting_id);
  EXPECT_EQ(lookups[0].type, MeetingType::MASTER);
  EXPECT_THAT(logged("fetchBreakoutRoomParentDeviceKeys"),
              ::testing::Contains(StartsWith("E error getting device keys: ")));
}

// ---- an update refused after its playback began ----

// C follows B through the worker's heartbeat path: each heartbeat B signs
// is delivered as the host delivers it and checked by one pass. B's first
// list {B, X1, X2} is committed; the update after it adds X3 and has X1
// leave.
class LplRefusedUpdateTest : public LplChainTest {
 protected:
  LplRefusedUpdateTest() { Follow(); }

  // A C that has applied nothing, following B.
  void Follow() {
    env.NewReader();
    env.reader->WithLock([&](auto&) { env.reader->li_ = env.le.leader; });
    last_.reset();
    counter_ = 0;
  }
  // A C that has applied nothing and is told that B leads: its next pass
  // bootstraps.
  void JoinWhileBLeads() {
    env.NewReader();
    last_.reset();
    counter_ = 0;
    env.reader->OnLeaderChange(env.ctx, env.le.leader);
  }
  // B's heartbeat naming `tail` at `version`, chained onto the one before.
  client::LPLHeartbeat Heartbeat(const std::string& tail, std::uint32_t version,
                                 std::uint32_t key_sequence = 0) {
    client::LPLHeartbeatData data;
    data.mutable_tail()->set_hash_text(tail);
    data.set_version(version);
    data.set_key_sequence(key_sequence);
    data.set_counter(++counter_);
    if (last_) {
      data.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(*last_)));
    } else {
      data.mutable_annex_1()->set_first_heartbeat(true);
    }
    last_ = env.le.SignedByB(data);
    return *last_;
  }
  // hb signed again by B as if B's clock ran `by` ahead of C's.
  client::LPLHeartbeat Shifted(client::LPLHeartbeat hb, std::chrono::nanoseconds by) {
    client::LPLHeartbeatData* data = hb.mutable_data();
    data->mutable_annex_1()->set_monotonic_time(data->annex_1().monotonic_time() + by.count());
    storeAnnex1Digest(*data);
    client::LPLHeartbeatSigMaterial material;
    *material.mutable_binding() = env.le.runner->PopulateLPLBinding(env.le.leader);
    *material.mutable_data() = *data;
    hb.set_signature(
        containerToProtoBytes(env.le.runner->signHeartbeat(env.le.worker_ctx, material)));
    return hb;
  }
  void Deliver(const client::LPLHeartbeat& hb) {
    env.reader->OnLPLHeartbeat(env.ctx, hb);
    env.OnReader(
        [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });
  }
  bool SenderHolds(const ParticipantInfoUser& user) {
    return env.SenderHolds(user.get_participant());
  }
  // Whether C took `user` for departed: its key pack, or its device under
  // another key.
  bool Departed(const ParticipantInfoUser& user) {
    try {
      env.reader->CheckDeviceKey(env.ctx, user.get_uid(), user.get_device_id(),
                                 EdDSAPublicKeyHex(user.get_device_public_key_hex()));
    } catch (const std::exception&) {
      return true;
    }
    return env.reader->leftWithKeyPack(user);
  }
  std::vector<MeetingParticipant> Keyed() {
    return env.reader->WithLock([&](auto&) { return participantsOf(*env.reader->state_); });
  }
  std::string Tail() {
    return env.reader->WithLock([&](auto&) { return env.reader->tail_link_hash_; });
  }

  // A past member as the leader writes one: with its own device key, or
  // with the one given.
  client::LPLPastMember pastMember(const ParticipantInfoUser& user) {
    client::LPLPastMember member;
    env.le.runner->toLPLPastMember(env.le.worker_ctx, user, &member);
    return member;
  }
  client::LPLPastMember pastMember(const ParticipantInfoUser& user, const std::string& device_key) {
    client::LPLPastMember member = pastMember(user);
    member.set_device_signing_key(device_key);
    storeAnnex1Digest(member);
    return member;
  }
  client::LPLState update() {
    client::LPLState state = stateOfVersion(2);
    *state.add_keyed() = memberOf(x[2]);
    *state.add_left() = pastMember(x[0]);
    return state;
  }

  std::vector<ParticipantInfoUser> x = env.le.KeyedUsers(3);
  const std::string first = [&] {
    client::LPLState state = stateOfVersion(1);
    for (const ParticipantInfoUser* user : {&env.le.leader.leader, &x[0], &x[1]}) {
      *state.add_keyed() = memberOf(*user);
    }
    return env.StoreLink(linkOf(state));
  }();
  std::optional<client::LPLHeartbeat> last_;
  std::uint32_t counter_ = 0;

  // Where C stands when A's heartbeats arrive: following B, named leader
  // after A and not yet taking over, or taking A's list over.
  enum class Stage { kFollowing, kNamed, kTakingOver };
  struct PredecessorCase {
    const char* name;
    Stage stage;
    bool written_between;
    std::size_t queued;
  };
  // For each case, A, which led before B and still holds its key, signs
  // many heartbeats, each ahead of the one before, and writes them under
  // "hb" (with somebody else's value after each if `written_between`):
  // the queue holds `queued` at the end, A's newest first.
  void ExpectThePredecessorsHeartbeatsQueueNoMore(const std::vector<PredecessorCase>& cases) {
    const lpl::LeaderInfo a = env.le.LeaderOf(env.le.env.a, env.le.env.device_a);
    const auto a_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    a_ctx->SetDeviceKey(env.le.env.device_a);
    constexpr std::uint32_t kSigned = 200;
    for (const PredecessorCase& c : cases) {
      SCOPED_TRACE(c.name);
      Follow();
      env.reader->WithLock([&](auto&) { env.reader->prev_li_ = a; });
      Deliver(Heartbeat(first, 1));
      ASSERT_EQ(Tail(), first);
      env.reader->WithLock([&](auto&) {
        if (c.stage == Stage::kNamed) {
          env.reader->li_ = lpl::LeaderInfo();
          env.reader->li_.leader = env.reader->me_;
        }
        if (c.stage == Stage::kTakingOver) {
          env.reader->is_leader_ = true;
          env.reader->taking_over_list_ = true;
        }
      });
      for (std::uint32_t i = 1; i <= kSigned; ++i) {
        client::LPLHeartbeat hb;
        hb.mutable_data()->set_counter(1000 + i);
        hb.mutable_data()->mutable_tail()->set_hash_text(std::string(64 << 10, 'a'));
        hb.set_leader_key_pack_hash(a.leader.get_pkp_hash());
        env.le.runner->stampAndSign(a_ctx, hb, a);
        env.reader->OnLPLHeartbeat(env.ctx, hb);
        if (c.written_between) {
          client::LPLHeartbeat forged = hb;
          forged.mutable_data()->set_counter(hb.data().counter() + kSigned);
          env.reader->OnLPLHeartbeat(env.ctx, forged);
        }
      }
      EXPECT_EQ(env.reader->NumQueuedHeartbeats(), c.queued);
      env.reader->WithLock([&](auto&) {
        if (c.stage != Stage::kFollowing && !env.reader->recvd_hbs_.empty()) {
          EXPECT_EQ(env.reader->recvd_hbs_.front().data().counter(), 1000 + kSigned)
              << "the take-over keeps A's newest";
        }
        env.reader->recvd_hbs_.clear();
        env.reader->taking_over_list_ = false;
        env.reader->is_leader_ = false;
      });
    }
  }
};

TEST_F(LplRefusedUpdateTest, ACommittedUpdateTellsTheHostAndRecordsItsDepartures) {
  Deliver(Heartbeat(first, 1));
  ASSERT_EQ(Tail(), first);
  EXPECT_TRUE(SenderHolds(x[1]));
  EXPECT_FALSE(Departed(x[0]));

  Deliver(Heartbeat(env.StoreLink(linkOf(update(), first)), 2));
  EXPECT_THAT(Keyed(), ElementsAre(env.le.leader.leader.get_participant(), x[1].get_participant(),
                                   x[2].get_participant()));
  EXPECT_TRUE(SenderHolds(x[2]));
  EXPECT_TRUE(Departed(x[0]));
}

// Every check that can refuse the update once its playback has begun.
TEST_F(LplRefusedUpdateTest, ARefusedUpdateTellsTheHostNothingAndRecordsNoDeparture) {
  const PKP::Hash unreadable{0x42};
  env.StoreValue(pkpHashToMeetingValueKey(unreadable), {0xff, 0xff});
  struct Case {
    const char* name;
    HeartbeatFailureServerReason reason;
    // The refused heartbeat's tail and version.
    std::function<std::pair<std::string, std::uint32_t>()> refused;
  };
  const std::vector<Case> cases = {
      {"a version past its tail link's", static_cast<HeartbeatFailureServerReason>(27),
       [&] { return std::pair(env.StoreLink(linkOf(update(), first)), 3u); }},
      {"a list that no longer keys its leader", static_cast<HeartbeatFailureServerReason>(19),
       [&] {
         client::LPLState state = update();
         *state.add_left() = pastMember(env.le.leader.leader, "");
         return std::pair(env.StoreLink(linkOf(state, first)), 2u);
       }},
      {"a key pack that cannot be had, a link later", static_cast<HeartbeatFailureServerReason>(3),
       [&] {
         const std::string second = env.StoreLink(linkOf(update(), first));
         client::LPLState state = stateOfVersion(3);
         state.add_keyed()->set_key_pack_hash(hashToProtoBytes(unreadable));
         return std::pair(env.StoreLink(linkOf(state, second)), 3u);
       }},
      {"a departed member's device key that is no key",
       static_cast<HeartbeatFailureServerReason>(3),
       [&] {
         client::LPLState state = update();
         *state.add_left() = pastMember(x[1], "short");
         return std::pair(env.StoreLink(linkOf(state, first)), 2u);
       }},
      {"a member keyed anew with another key pack than the one it is mapped to",
       static_cast<HeartbeatFailureServerReason>(3),
       [&] {
         client::LPLState state = update();
         *state.add_keyed() = memberOf(env.le.KeyedUser(x[1].get_participant()));
         return std::pair(env.StoreLink(linkOf(state, first)), 2u);
       }},
      // The update is read whole before any of it is played back: a fault in
      // a later link refuses the links before it as well.
      {"a later link whose prev its state does not name",
       static_cast<HeartbeatFailureServerReason>(24),
       [&] {
         const std::string second = env.StoreLink(linkOf(update(), first));
         client::LPLChainLink later = linkOf(stateOfVersion(3), second);
         later.mutable_prev()->set_hash_text(first);
         return std::pair(env.StoreLink(later), 3u);
       }},
      {"a later link a version past the next", static_cast<HeartbeatFailureServerReason>(25),
       [&] {
         const std::string second = env.StoreLink(linkOf(update(), first));
         return std::pair(env.StoreLink(linkOf(stateOfVersion(4), second)), 4u);
       }},
      // Refused after the playback, once the chain's tolerance is spent: the
      // heartbeat of the next step does not name the one C applied last,
      // but another of that step, never delivered.
      {"a heartbeat that breaks the chain with no break left",
       static_cast<HeartbeatFailureServerReason>(23),
       [&] {
         Deliver(Heartbeat(first, 1));
         (void)Heartbeat(first, 1);
         --counter_;
         return std::pair(env.StoreLink(linkOf(update(), first)), 2u);
       }},
      {"a later link whose value is not in the store",
       static_cast<HeartbeatFailureServerReason>(15),
       [&] {
         client::LPLState never_stored = update();
         *never_stored.add_keyed() = memberOf(x[1], "written by nobody");
         const std::string second = hashOf(linkOf(never_stored, first).state());
         return std::pair(env.StoreLink(linkOf(stateOfVersion(3), second)), 3u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follow();
    Deliver(Heartbeat(first, 1));
    ASSERT_EQ(Tail(), first);
    const std::size_t failures = env.listener.failures().size();
    const auto [tail, version] = c.refused();

    Deliver(Heartbeat(tail, version));
    const std::vector<HeartbeatFailureServerReason> reasons =
        env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; });
    EXPECT_THAT(reasons, ElementsAre(c.reason));
    EXPECT_EQ(env.listener.failures().size(), failures);
    EXPECT_EQ(Tail(), first);
    EXPECT_THAT(Keyed(), ElementsAre(env.le.leader.leader.get_participant(), x[0].get_participant(),
                                     x[1].get_participant()));
    EXPECT_FALSE(SenderHolds(x[2]));
    EXPECT_TRUE(SenderHolds(x[0])) << "the host was shown x1's departure";
    EXPECT_TRUE(SenderHolds(x[1]));
    EXPECT_FALSE(Departed(x[0]));
    EXPECT_FALSE(Departed(x[1]));
  }
}

// A heartbeat B signed that is refused for anything but its link to the
// reference leaves the chain's reference, the peer clock's and the signed
// generation where they were, and reports no generation as lacking its
// seed: B's next heartbeat, chained onto the one C applied and timed by its
// clock, is taken. Recorded, the refused one would have broken the chain
// (its tolerance spent) or moved the clock's reference; its generation,
// counted, would vouch for a box no list announced and judge the next
// heartbeat against it.
TEST_F(LplRefusedUpdateTest, ARefusedHeartbeatMovesNeitherTheChainNorThePeerClock) {
  constexpr std::uint32_t kKey = 1;
  // What every refused heartbeat but the one behind the list names.
  constexpr std::uint32_t kNewerKey = 0x300;
  const PKP::Hash unreadable{0x43};
  env.StoreValue(pkpHashToMeetingValueKey(unreadable), {0xff, 0xff});
  const std::string second = env.StoreLink(linkOf(update(), first));
  struct Case {
    const char* name;
    HeartbeatFailureServerReason reason;
    // Whether C had applied B's first list before the refused heartbeat.
    bool after_first;
    std::function<client::LPLHeartbeat()> refused;
  };
  const std::vector<Case> cases = {
      {"a version past its tail link's", static_cast<HeartbeatFailureServerReason>(27), true,
       [&] { return Heartbeat(second, 3, kNewerKey); }},
      {"a key sequence behind the list's", static_cast<HeartbeatFailureServerReason>(10), true,
       [&] { return Heartbeat(second, 2, kKey - 1); }},
      {"a clock ahead of C's", static_cast<HeartbeatFailureServerReason>(3), true,
       [&] { return Shifted(Heartbeat(second, 2, kNewerKey), std::chrono::hours(1)); }},
      {"a key pack that cannot be had", static_cast<HeartbeatFailureServerReason>(3), true,
       [&] {
         client::LPLState state = stateOfVersion(3);
         state.add_keyed()->set_key_pack_hash(hashToProtoBytes(unreadable));
         return Heartbeat(env.StoreLink(linkOf(state, second)), 3, kNewerKey);
       }},
      {"the first, its version past its tail link's and its clock ahead",
       static_cast<HeartbeatFailureServerReason>(27), false,
       [&] { return Shifted(Heartbeat(first, 2, kNewerKey), std::chrono::hours(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follow();
    if (c.after_first) {
      Deliver(Heartbeat(first, 1, kKey));
      ASSERT_EQ(Tail(), first);
    }
    const std::optional<client::LPLHeartbeat> applied = last_;
    const std::uint32_t generation = env.reader->SignedGeneration();
    const std::vector<std::uint32_t> seedless = env.listener.seedless();
    Deliver(c.refused());
    ASSERT_THAT(env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; }),
                ElementsAre(c.reason));
    EXPECT_EQ(env.reader->SignedGeneration(), generation);
    EXPECT_EQ(env.listener.seedless(), seedless);

    last_ = applied;
    const std::string next = c.after_first ? second : first;
    Deliver(Heartbeat(next, c.after_first ? 2 : 1, kKey));
    EXPECT_EQ(Tail(), next);
    EXPECT_THAT(env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; }),
                IsEmpty());
  }
}

// B's next heartbeat reaches C later than the peer clock allows: its list is
// refused. Named by the heartbeat after it, as a heartbeat B wrote again
// after its store took nothing for a while is, it still links the chain:
// that next heartbeat is taken without a break. One from a clock ahead
// links nothing: B's next one names the heartbeat C applied.
TEST_F(LplRefusedUpdateTest, AHeartbeatComeLateLinksTheChainAndNothingElse) {
  const std::string second = env.StoreLink(linkOf(update(), first));
  struct Case {
    const char* name;
    std::chrono::nanoseconds shift;
    // Whether B's next heartbeat names the refused one, or the applied.
    bool links;
  };
  const std::vector<Case> cases = {
      {"late", -std::chrono::hours(1), true},
      {"ahead", std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follow();
    // The second seen chained on, no break is forgiven any more.
    Deliver(Heartbeat(first, 1));
    Deliver(Heartbeat(first, 1));
    const std::optional<client::LPLHeartbeat> applied = last_;
    const client::LPLHeartbeat refused = Shifted(Heartbeat(second, 2), c.shift);
    Deliver(refused);
    ASSERT_THAT(env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; }),
                ElementsAre(static_cast<HeartbeatFailureServerReason>(3)));
    EXPECT_EQ(Tail(), first);

    last_ = c.links ? refused : *applied;
    Deliver(Heartbeat(second, 2));
    EXPECT_EQ(Tail(), second);
    EXPECT_THAT(env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; }),
                IsEmpty());
  }
}

// C, a co-host, asked B for the lock at the tail it held, and its retry is
// due. Two heartbeats wait, one at that tail and one naming B's next link,
// which does not answer the request: the retry goes out once, signed at the
// newest tail, the only one B can still verify it at.
TEST_F(LplRefusedUpdateTest, AFollowersRetryIsSignedAtTheTailOfItsLastQueuedHeartbeat) {
  ParticipantRoles cohost;
  cohost.SetCohost();
  env.le.env.app.SetRoles(env.le.env.c, cohost);
  Deliver(Heartbeat(first, 1));
  ASSERT_EQ(Tail(), first);
  env.reader->WithLock([&](auto&) {
    auto pending = std::make_unique<lpl::Runner::pendingMeetingLockRequest>();
    pending->request.mutable_sigmat_transport()->set_lock(true);
    pending->asked_of = env.le.leader.leader.ToMapKey();
    pending->basis = {first, 1};
    pending->checks = 1;
    env.reader->pending_lock_request_ = std::move(pending);
  });
  const std::string second = env.StoreLink(linkOf(update(), first));
  env.reader->OnLPLHeartbeat(env.ctx, Heartbeat(first, 1));
  env.reader->OnLPLHeartbeat(env.ctx, Heartbeat(second, 2));
  for (int pass = 0; pass < 2; ++pass) {
    env.OnReader(
        [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });
  }

  ASSERT_EQ(Tail(), second);
  const auto posts = env.le.env.app.DirectPosts();
  EXPECT_EQ(std::count_if(posts.begin(), posts.end(),
                          [](auto const& post) {
                            return post.item.category == kBulletinBoardCategoryMeetingLockRequest;
                          }),
            1);
  env.reader->WithLock([&](auto&) {
    ASSERT_NE(env.reader->pending_lock_request_, nullptr);
    EXPECT_EQ(env.reader->pending_lock_request_->basis.tail, second);
  });
}

// A heartbeat refused for what reaches C only after it (the key its list
// announces, its link the host had not stored yet) is still the store's
// "hb" once that has come: C's next look at the store judges it again, as
// it judges one delivered again, rather than taking it for one seen.
TEST_F(LplRefusedUpdateTest, AHeartbeatRefusedForWhatCameLaterIsTakenFromTheStore) {
  constexpr std::uint32_t kKey = 2;
  const auto pass = [&] {
    env.OnReader(
        [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });
  };
  const auto look = [&] {
    env.OnReader([&](std::unique_lock<std::mutex>& lock) {
      env.reader->lookForAnnouncementLocked(env.ctx, lock);
    });
  };
  const auto keyArrives = [&] {
    env.reader->OnKeyRotation(env.ctx, kKey, std::chrono::milliseconds(0));
  };
  struct Case {
    const char* name;
    HeartbeatFailureServerReason reason;
    bool key_in_use;
    // What reaches C after the refusal, and how C looks at the store then.
    std::function<void(const client::LPLChainLink& link)> arrives;
    std::function<void()> then;
  };
  const std::vector<Case> cases = {
      {"the key, then a wake-up looks for its announcement",
       static_cast<HeartbeatFailureServerReason>(12), true,
       [&](const client::LPLChainLink&) { keyArrives(); }, look},
      {"the key, then the due pass", static_cast<HeartbeatFailureServerReason>(12), true,
       [&](const client::LPLChainLink&) { keyArrives(); }, pass},
      {"the link, then the due pass", static_cast<HeartbeatFailureServerReason>(15), false,
       [&](const client::LPLChainLink& link) { env.StoreLink(link); }, pass},
  };
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Follow();
    if (c.key_in_use) env.reader->WithLock([&](auto&) { env.reader->in_use_generation_ = 1; });
    Deliver(Heartbeat(first, 1, 1));
    ASSERT_EQ(Tail(), first);
    // A link of its own each time: none an earlier case stored.
    client::LPLState state = update();
    state.mutable_annex_1()->set_kicked_total(i);
    storeAnnex1Digest(state);
    const client::LPLChainLink link = linkOf(state, first);
    const std::string second = hashOf(link.state());
    if (c.key_in_use) env.StoreLink(link);
    const client::LPLHeartbeat hb = Heartbeat(second, 2, kKey);
    env.StoreHeartbeat(hb);
    Deliver(hb);
    ASSERT_THAT(env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; }),
                ElementsAre(c.reason));

    c.arrives(link);
    c.then();
    EXPECT_EQ(Tail(), second);
    EXPECT_THAT(env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fail_reasons; }),
                IsEmpty());
    EXPECT_EQ(env.reader->GetMkSeqno(), kKey);
  }
}

// C learns that B leads while B's genuine heartbeat waits in its queue and
// another participant writes "hb" after it; the store holds what it wrote.
// The bootstrap starts from the newest heartbeat it can verify: a forgery
// refused leaves the genuine one waiting for the next pass, and an older one
// of B's replayed is no newer than the genuine one.
TEST_F(LplRefusedUpdateTest, ABootstrapStartsFromTheNewestGenuineHeartbeatItHolds) {
  struct Case {
    const char* name;
    // B's genuine heartbeat, what the other participant writes after it,
    // and the tail C follows once the two have been through its passes.
    std::function<std::tuple<client::LPLHeartbeat, client::LPLHeartbeat, std::string>()> make;
  };
  const std::vector<Case> cases = {
      {"a forgery of B's, newer than the genuine one",
       [&] {
         const client::LPLHeartbeat genuine = Heartbeat(first, 1);
         client::LPLHeartbeat forged = Heartbeat(first, 1);
         forged.mutable_data()->set_counter(100);
         return std::tuple(genuine, forged, first);
       }},
      {"B's older heartbeat, replayed",
       [&] {
         const client::LPLHeartbeat older = Heartbeat(first, 1);
         const std::string second = env.StoreLink(linkOf(update(), first));
         return std::tuple(Heartbeat(second, 2), older, second);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinWhileBLeads();
    const auto [genuine, written, followed] = c.make();
    env.reader->OnLPLHeartbeat(env.ctx, genuine);
    env.reader->OnLPLHeartbeat(env.ctx, written);
    env.StoreHeartbeat(written);

    for (int pass = 0; pass < 2; ++pass) {
      env.OnReader(
          [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });
    }
    EXPECT_EQ(Tail(), followed);
  }
}

// C joins while B leads and bootstraps from the heartbeat in the store,
// which its checks refuse once the playback of B's two links has begun: the
// host hears of nobody, and x1's departure in the second link is recorded
// nowhere. The next genuine heartbeat is followed.
TEST_F(LplRefusedUpdateTest, ARefusedBootstrapTellsTheHostNothingAndRecordsNoDeparture) {
  const PKP::Hash unreadable{0x44};
  env.StoreValue(pkpHashToMeetingValueKey(unreadable), {0xff, 0xff});
  const std::string second = env.StoreLink(linkOf(update(), first));
  struct Case {
    const char* name;
    std::function<client::LPLHeartbeat()> refused;
    // What the bootstrap's refusal names.
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a version past its tail link's", [&] { return Heartbeat(second, 3); },
       "tail link version 2 is not the heartbeat's 3"},
      {"a key pack that cannot be had, a link later",
       [&] {
         client::LPLState state = stateOfVersion(3);
         state.add_keyed()->set_key_pack_hash(hashToProtoBytes(unreadable));
         return Heartbeat(env.StoreLink(linkOf(state, second)), 3);
       },
       "parsing message error"},
      {"a list that no longer keys its leader",
       [&] {
         client::LPLState state = stateOfVersion(3);
         *state.add_left() = pastMember(env.le.leader.leader, "");
         return Heartbeat(env.StoreLink(linkOf(state, second)), 3);
       },
       "should be a keyed participant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinWhileBLeads();
    env.StoreHeartbeat(c.refused());
    env.OnReader(
        [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });

    EXPECT_THAT(logged("setLeaderInfoLocked"),
                Contains(AllOf(HasSubstr("unable to bootstrap follower"), HasSubstr(c.why))));
    EXPECT_EQ(Tail(), "");
    EXPECT_THAT(Keyed(), IsEmpty());
    for (const ParticipantInfoUser& user : x) {
      EXPECT_FALSE(SenderHolds(user)) << user.printf();
      EXPECT_FALSE(Departed(user)) << user.printf();
    }

    last_.reset();
    Deliver(Heartbeat(second, 2));
    EXPECT_EQ(Tail(), second);
    EXPECT_TRUE(SenderHolds(x[2]));
    EXPECT_TRUE(Departed(x[0]));
  }
}

// Nothing checks a heartbeat before a leader is known, and the bootstrap
// that follows starts from the newest.
TEST_F(LplChainTest, BeforeALeaderIsKnownOnlyTheNewestHeartbeatWaits) {
  const auto deliver = [&](std::uint32_t counter) {
    client::LPLHeartbeat hb;
    hb.mutable_data()->set_counter(counter);
    hb.set_signature(std::string(64 << 10, 's'));
    env.reader->OnLPLHeartbeat(env.ctx, hb);
  };
  for (std::uint32_t counter = 1; counter <= 400; ++counter) deliver(counter);
  env.reader->WithLock([&](auto&) {
    ASSERT_THAT(env.reader->recvd_hbs_, SizeIs(1));
    EXPECT_EQ(env.reader->recvd_hbs_.front().data().counter(), 400u);
  });

  // Once one is, what the leader did not sign waits only until the next
  // arrives.
  env.reader->WithLock([&](auto&) { env.reader->li_ = env.le.leader; });
  deliver(401);
  deliver(402);
  env.reader->WithLock([&](auto&) {
    ASSERT_THAT(env.reader->recvd_hbs_, SizeIs(1));
    EXPECT_EQ(env.reader->recvd_hbs_.front().data().counter(), 402u);
  });
}

// A refused update binds no participant to a key pack: the packs its
// playback resolved belong to a list this follower never held. Bound, x2's
// pack from the refused list stands against the one the leader's next
// genuine list keys x2 with (x2 came back on another device), and that list
// is refused.
TEST_F(LplRefusedUpdateTest, ARefusedUpdateBindsNoParticipantToAKeyPack) {
  const PKP::Hash unreadable{0x42};
  env.StoreValue(pkpHashToMeetingValueKey(unreadable), {0xff, 0xff});
  const ParticipantInfoUser x2_again = env.le.KeyedUser(x[2].get_participant());
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::uint32_t>()> refused;
  };
  const std::vector<Case> cases = {
      {"a version past its tail link's",
       [&] { return std::pair(env.StoreLink(linkOf(update(), first)), 3u); }},
      {"a list that no longer keys its leader",
       [&] {
         client::LPLState state = update();
         *state.add_left() = pastMember(env.le.leader.leader, "");
         return std::pair(env.StoreLink(linkOf(state, first)), 2u);
       }},
      {"a key pack that cannot be had, a link later",
       [&] {
         const std::string second = env.StoreLink(linkOf(update(), first));
         client::LPLState state = stateOfVersion(3);
         state.add_keyed()->set_key_pack_hash(hashToProtoBytes(unreadable));
         return std::pair(env.StoreLink(linkOf(state, second)), 3u);
       }},
  };
  const auto bound = [&] {
    try {
      env.pkps->GetCachedForMeetingParticipant(env.ctx, x[2].get_participant());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follow();
    Deliver(Heartbeat(first, 1));
    ASSERT_EQ(Tail(), first);
    ASSERT_FALSE(bound());
    const auto [tail, version] = c.refused();
    Deliver(Heartbeat(tail, version));
    ASSERT_EQ(Tail(), first);
    EXPECT_FALSE(bound()) << "x2's key pack is bound though no list this follower holds keys x2";

    client::LPLState genuine = stateOfVersion(2);
    *genuine.add_keyed() = memberOf(x2_again);
    const std::string next = env.StoreLink(linkOf(genuine, first));
    Deliver(Heartbeat(next, 2));
    EXPECT_EQ(Tail(), next) << "the leader's genuine list keying x2 anew is refused: "
                            << env.reader->WithLock(
                                   [&](auto&) { return env.reader->state_->hb_last_fail_msg; });
  }
}

// A long run of refused updates, each keying a newcomer with a key pack of
// its own and listing x0 as departed: what the follower holds comes back to
// what it held before the first, however many it refused; its host was told
// of nobody new, nobody's departure is recorded, and each pass reads the
// chain no further back than the first did.
TEST_F(LplRefusedUpdateTest, RefusedUpdatesLeaveNothingBehindHoweverMany) {
  Deliver(Heartbeat(first, 1));
  ASSERT_EQ(Tail(), first);
  const int first_link_reads = env.Reads(lpl::Runner::linkKey(first));
  std::vector<ParticipantInfoUser> newcomers;
  const auto bound = [&] {
    return std::count_if(newcomers.begin(), newcomers.end(), [&](const ParticipantInfoUser& user) {
      try {
        env.pkps->GetCachedForMeetingParticipant(env.ctx, user.get_participant());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  };
  RunNThen4NRounds(
      10,
      [&](std::size_t round) {
        newcomers.push_back(env.le.KeyedUsers(1, 10 + static_cast<int>(round))[0]);
        client::LPLState state = stateOfVersion(2);
        *state.add_keyed() = memberOf(newcomers.back());
        *state.add_left() = pastMember(x[0]);
        // One past its tail link's version: refused once played back.
        Deliver(Heartbeat(env.StoreLink(linkOf(state, first)), 3));
        ASSERT_EQ(Tail(), first);
      },
      [&](std::size_t done) {
        EXPECT_EQ(bound(), 0) << "key packs of newcomers that only refused lists keyed";
        EXPECT_EQ(env.reader->NumQueuedHeartbeats(), 0u);
        EXPECT_FALSE(Departed(x[0])) << "a departure only refused lists named is recorded";
        EXPECT_TRUE(SenderHolds(x[1]));
        EXPECT_EQ(std::count_if(newcomers.begin(), newcomers.end(),
                                [&](const ParticipantInfoUser& user) { return SenderHolds(user); }),
                  0)
            << "the host was told of newcomers that only refused lists keyed";
        EXPECT_EQ(env.Reads(lpl::Runner::linkKey(first)), first_link_reads)
            << "after " << done << " passes";
      });
}

// A leader whose every heartbeat is refused keeps C from giving up for as
// long as the passes come faster than the give-up's time: the failures it
// counts go on, what it keeps of them comes back to the same size.
TEST_F(LplRefusedUpdateTest, RefusedPassesKeepABoundedFailureRecord) {
  Deliver(Heartbeat(first, 1));
  ASSERT_EQ(Tail(), first);
  const std::string refused = env.StoreLink(linkOf(update(), first));
  std::size_t text_after_n = 0;
  RunNThen4NRounds(
      lpl::State::kKeptFailures,
      // One past its tail link's version: refused once played back.
      [&](std::size_t) { Deliver(Heartbeat(refused, 3)); },
      [&](std::size_t done) {
        const auto [fails, text, reasons] = env.reader->WithLock([&](auto&) {
          const lpl::State& state = *env.reader->state_;
          return std::tuple(state.hb_fails, state.hb_fail_msg.size(), state.hb_fail_reasons.size());
        });
        EXPECT_EQ(fails, static_cast<std::int32_t>(done - 1)) << "every refusal counts";
        EXPECT_EQ(reasons, lpl::State::kKeptFailures);
        if (text_after_n == 0) text_after_n = text;
        EXPECT_EQ(text, text_after_n);
      });
  EXPECT_EQ(Tail(), first);
}

// N and then 4N heartbeats that nobody signed, 64 KiB each, written under
// "hb" while C's worker checks none: its queue holds no more after them
// than after the first.
void ExpectForgedHeartbeatsQueueNoMore(LplChainEnv& env) {
  std::uint32_t counter = 0;
  std::size_t after_first = 0;
  RunNThen4NRounds(
      50,
      [&](std::size_t) {
        client::LPLHeartbeat forged;
        forged.mutable_data()->set_counter(++counter);
        forged.set_signature(std::string(64 << 10, 's'));
        env.reader->OnLPLHeartbeat(env.ctx, forged);
        if (after_first == 0) after_first = env.reader->NumQueuedHeartbeats();
      },
      [&](std::size_t) { EXPECT_EQ(env.reader->NumQueuedHeartbeats(), after_first); });
}

// Before a leader is known, nobody's writes under "hb" make the queue any
// longer than the first did, however many come.
TEST_F(LplChainTest, BeforeALeaderIsKnownTheQueueDoesNotGrowWithWrites) {
  ExpectForgedHeartbeatsQueueNoMore(env);
}

// A follower that knows its leader keeps what nobody signed only until the
// next write: a writer faster than the checks, or a worker held in a slow
// read, does not make the queue as long as the writes.
TEST_F(LplChainTest, AFollowersQueueDoesNotGrowWithForgedHeartbeats) {
  env.reader->WithLock([&](auto&) { env.reader->li_ = env.le.leader; });
  ExpectForgedHeartbeatsQueueNoMore(env);
}

// Any participant holds every heartbeat B has signed and may write them back
// under "hb", oldest first, faster than C's passes take them. Each is B's
// own and ahead of the one before it, yet behind what C has applied: none
// waits, so B's next genuine heartbeat is the next pass's, however long the
// meeting has run.
TEST_F(LplRefusedUpdateTest, ReplaysOfTheLeadersOlderHeartbeatsDoNotWaitAheadOfItsNextOne) {
  constexpr int kSigned = 50;
  std::vector<client::LPLHeartbeat> signed_by_b;
  for (int i = 0; i < kSigned; ++i) {
    signed_by_b.push_back(Heartbeat(first, 1));
    Deliver(signed_by_b.back());
  }
  ASSERT_EQ(env.reader->WithLock([&](auto&) { return env.reader->state_->t; }), counter_);

  for (const client::LPLHeartbeat& older : signed_by_b) env.reader->OnLPLHeartbeat(env.ctx, older);
  const client::LPLHeartbeat next = Heartbeat(first, 1);
  Deliver(next);

  EXPECT_EQ(env.reader->WithLock([&](auto&) { return env.reader->state_->t; }),
            next.data().counter())
      << "the pass took a replay before the leader's next heartbeat";
  EXPECT_LE(env.reader->NumQueuedHeartbeats(), 1u);
}

// C has applied B's H1 and H2. At every read of "hb" a seat delivers a
// value that moves nothing (B's applied H2, its H1 again, a forged one) in
// the time the host takes to answer. Whether B has fallen silent (the store
// still holds H2) or wrote H3 that only the store holds, the read is not
// given up for what arrived: C counts each silent pass as the missed
// heartbeat it is, or takes H3, at its pass or at its look for a key's
// announcement; N and 4N rounds leave nothing queued.
TEST_F(LplRefusedUpdateTest, WhatArrivesDuringAStoreReadHidesNeitherSilenceNorTheStoredNext) {
  enum class Arrives { kTheApplied, kThePreviousStep, kAForged };
  struct Case {
    const char* name;
    Arrives arrives;
    bool leader_writes_next;
    // C holds a key no heartbeat announced yet, and looks at the store
    // between passes.
    bool key_waits = false;
  };
  for (const Case& c : {
           Case{"B silent, H2 again", Arrives::kTheApplied, false},
           Case{"B silent, H1 again", Arrives::kThePreviousStep, false},
           Case{"B silent, a forged one", Arrives::kAForged, false},
           Case{"H3 only stored, H2 again", Arrives::kTheApplied, true},
           Case{"H3 only stored, H1 again", Arrives::kThePreviousStep, true},
           Case{"H3 only stored, a forged one", Arrives::kAForged, true},
           Case{"H3 only stored, H2 again, a key waits", Arrives::kTheApplied, true, true},
           Case{"H3 only stored, a forged one, a key waits", Arrives::kAForged, true, true},
       }) {
    SCOPED_TRACE(c.name);
    Follow();
    const client::LPLHeartbeat h1 = Heartbeat(first, 1);
    Deliver(h1);
    const client::LPLHeartbeat h2 = Heartbeat(first, 1);
    Deliver(h2);
    env.StoreHeartbeat(h2);
    client::LPLHeartbeat arriving = c.arrives == Arrives::kTheApplied ? h2 : h1;
    if (c.arrives == Arrives::kAForged) arriving.mutable_data()->set_counter(1000);
    std::function<void()> at_each_read = [&] {
      env.reader->OnLPLHeartbeat(env.ctx, arriving);
      env.le.env.app.BeforeNextRead(kMeetingValueHeartbeatKey, at_each_read);
    };
    env.le.env.app.BeforeNextRead(kMeetingValueHeartbeatKey, at_each_read);
    const auto applied = [&] {
      return env.reader->WithLock([&](auto&) { return env.reader->state_->t; });
    };
    const auto fails = [&] {
      return env.reader->WithLock([&](auto&) { return env.reader->state_->hb_fails; });
    };
    const std::int32_t fails_before = fails();
    // A pass at the heartbeat's time, queue empty, then the passes for
    // what arrived meanwhile.
    const auto round = [&](std::size_t) {
      int passes = 0;
      do {
        env.OnReader(
            [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });
      } while (env.reader->NumQueuedHeartbeats() > 0 && ++passes < 10);
      ASSERT_EQ(env.reader->NumQueuedHeartbeats(), 0u);
    };
    if (c.leader_writes_next) {
      const client::LPLHeartbeat h3 = Heartbeat(first, 1);
      env.StoreHeartbeat(h3);
      if (c.key_waits) {
        env.reader->OnKeyRotation(env.ctx, 2, std::chrono::milliseconds(0));
        env.OnReader([&](std::unique_lock<std::mutex>& lock) {
          env.reader->lookForAnnouncementLocked(env.ctx, lock);
        });
        env.le.env.app.BeforeNextRead(kMeetingValueHeartbeatKey, [] {});
      }
      round(1);
      EXPECT_EQ(applied(), h3.data().counter()) << "the stored H3 was never judged";
    } else {
      RunNThen4NRounds(10, round, [&](std::size_t done) {
        EXPECT_GE(fails() - fails_before, static_cast<std::int32_t>(done - 1))
            << "a silent pass counted no miss";
        EXPECT_EQ(applied(), h2.data().counter());
      });
    }
    env.le.env.app.BeforeNextRead(kMeetingValueHeartbeatKey, [] {});
  }
}

// A led before B and still holds its key. Once C follows B, or while C
// takes the lead over from A, A may sign as many heartbeats as it likes,
// each ahead of the one before, and write them under "hb", with or without
// somebody else's value written after each: the queue keeps one of them.
TEST_F(LplRefusedUpdateTest, AFollowersQueueKeepsOneOfThePredecessorsHeartbeatsHoweverMany) {
  ExpectThePredecessorsHeartbeatsQueueNoMore(
      {{"C follows B", Stage::kFollowing, false, 1},
       {"C follows B, a forgery after each", Stage::kFollowing, true, 1}});
}

// The same while C, named after A, has yet to take the list over or takes
// it over: A's heartbeats are judged only for the lock, which the newest
// carries as A left it, so the queue keeps A's newest and the value after it.
TEST_F(LplRefusedUpdateTest, ATakeOversQueueKeepsThePredecessorsNewestHeartbeatHoweverMany) {
  ExpectThePredecessorsHeartbeatsQueueNoMore(
      {{"C is named after A", Stage::kNamed, false, 1},
       {"C is named after A, a forgery after each", Stage::kNamed, true, 2},
       {"C takes the lead over from A", Stage::kTakingOver, false, 1},
       {"C takes the lead over from A, a forgery after each", Stage::kTakingOver, true, 2}});
}

// A new leader takes its predecessor's list over while it reads from the
// host with its lock released; of what is written under "hb" meanwhile,
// only its predecessor's newer heartbeats wait for the take-over's end.
TEST_F(LplChainTest, ATakeOverKeepsABoundedQueueOfWrittenHeartbeats) {
  env.reader->WithLock([&](auto&) {
    env.reader->li_ = env.le.leader;
    env.reader->is_leader_ = true;
    env.reader->taking_over_list_ = true;
  });
  ExpectForgedHeartbeatsQueueNoMore(env);
  env.reader->WithLock([&](auto&) {
    env.reader->recvd_hbs_.clear();
    env.reader->taking_over_list_ = false;
    env.reader->is_leader_ = false;
  });
}

TEST(LplBreakoutParentTest, TheParentMeetingsKeyedDevicesAreFound) {
  MeetingHub hub(2);
  hub[1].Adapter().Join(hub[1].me);
  hub[1].Adapter().SetLeader(hub[0].me);
  hub[0].Adapter().Join(hub[0].me);
  hub[0].Adapter().SetLeader(hub[0].me);
  // The leader publishes its list on its wake-ups, every 2 s of the
  // meeting's clock.
  ASSERT_TRUE(hub.PumpUntil(
      [&] {
        hub.clock.Advance(std::chrono::seconds(2));
        return hub[0].meeting->GetKeyedParticipants().size() == 2;
      },
      std::chrono::seconds(60)));

  LplChainEnv env(MeetingType::BOROOM);
  env.finder.SetMeeting(hub[0].meeting);
  const std::vector<std::string> keys = env.reader->fetchBreakoutRoomParentDeviceKeys(env.ctx);

  EXPECT_THAT(
      keys, ::testing::UnorderedElementsAre(std::string(hub[0].device_key.PublicSigningKeyHex()),
                                            std::string(hub[1].device_key.PublicSigningKeyHex())));
  EXPECT_THAT(LoggedMessages(env.le.env.user.logger, "LPL", "fetchBreakoutRoomParentDeviceKeys"),
              ElementsAre("fetching from: meeting-id", "found 2 keys"));

  // A played-back list that names a device the parent meeting does not know
  // is refused.
  const std::string tail = env.Publish({{env.le.leader.leader}})[0];
  lpl::State state;
  lpl::State::UIDByParticipant uids;
  EXPECT_THAT([&] { env.Apply(tail, state, uids); },
              ThrowsHeartbeatException(21, StartsWith("HeartbeatException: user not in bo master "
                                                      "meeting: ")));
}

// The leader lists x1, keyed under the key pack its own device signed, as
// departed under a device key x1 never held. What C records of the departure
// is what its next check holds x1 to: once C leads, x1 coming back from the
// same device with its own key would be refused for good, and so would C
// itself before it hosts when the member named is C. The list is applied,
// and the departure recorded under the key x1's pack bound: x1's own key
// passes the check, any other still fails it.
TEST_F(LplRefusedUpdateTest, ADepartureIsRecordedUnderTheKeyItsMembersPackNames) {
  const DeviceKey foreign_device = DeviceKey::KeyGen();
  const std::string foreign = containerToProtoBytes(foreign_device.PublicSigningKey());
  struct Case {
    const char* name;
    // The links after the first one, each x1's departure entry as listed.
    std::vector<client::LPLPastMember> departures;
  };
  const std::vector<Case> cases = {
      {"a keyed member under a foreign key", {pastMember(x[1], foreign)}},
      {"a keyed member under no key", {pastMember(x[1], "")}},
      {"a departed member again under a foreign key",
       {pastMember(x[1]), pastMember(x[1], foreign)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follow();
    Deliver(Heartbeat(first, 1));
    ASSERT_EQ(Tail(), first);
    std::string tail = first;
    std::uint32_t version = 1;
    for (const client::LPLPastMember& departure : c.departures) {
      client::LPLState state = stateOfVersion(++version);
      *state.add_left() = departure;
      tail = env.StoreLink(linkOf(state, tail));
      Deliver(Heartbeat(tail, version));
      ASSERT_EQ(Tail(), tail);
    }
    const auto refused = [&](const std::string& key_hex) {
      try {
        env.reader->CheckDeviceKey(env.ctx, x[1].get_uid(), x[1].get_device_id(),
                                   EdDSAPublicKeyHex(key_hex));
        return false;
      } catch (const std::exception&) {
        return true;
      }
    };
    EXPECT_FALSE(refused(x[1].get_device_public_key_hex())) << "x1's own device key";
    EXPECT_TRUE(refused(SigningKeyVerifyingOnly(foreign_device.PublicSigningKey()).PublicKeyHex()))
        << "x1's device back under another key";
    EXPECT_TRUE(env.reader->leftWithKeyPack(x[1]));
  }
}

// Before C knows its leader, every "hb" write is kept only as the newest, and
// a participant writes a forgery after each of B's heartbeats, in the queue
// and in the store. Once B is named, C follows B's list from B's next
// heartbeat on, however the writer keeps at it.
TEST_F(LplRefusedUpdateTest, AWriterAfterEachHeartbeatDoesNotKeepAFollowerFromItsList) {
  env.NewReader();
  std::uint32_t forged_counter = 1000;
  const auto round = [&] {
    env.reader->OnLPLHeartbeat(env.ctx, Heartbeat(first, 1));
    client::LPLHeartbeat forged = *last_;
    forged.mutable_data()->set_counter(++forged_counter);
    env.reader->OnLPLHeartbeat(env.ctx, forged);
    env.StoreHeartbeat(forged);
  };
  round();
  env.reader->OnLeaderChange(env.ctx, env.le.leader);
  for (int pass = 0; pass < 3 && Tail() != first; ++pass) {
    round();
    env.OnReader(
        [&](std::unique_lock<std::mutex>& lock) { env.reader->runPassLocked(env.ctx, lock); });
  }
  EXPECT_EQ(Tail(), first);
}

// A follower on B's list while participants write forged and replayed
// heartbeats beside each of B's, N and then 4N rounds, its worker passing
// until the queue is empty: the passes and host reads a round costs, what
// it tells the host and the list it holds come back to what the first round
// left.
TEST_F(LplRefusedUpdateTest, ForgedAndReplayedHeartbeatsLeaveAFollowerAsItWas) {
  Deliver(Heartbeat(first, 1));
  ASSERT_EQ(Tail(), first);
  const client::LPLHeartbeat replayed = *last_;
  const auto host_reads = [&] { return env.le.env.app.log().Calls("GetMeetingValue").size(); };
  std::uint32_t forged_counter = 1000;
  std::size_t passes_first = 0;
  std::size_t reads_first = 0;
  std::size_t failures_first = 0;
  RunNThen4NRounds(
      10,
      [&](std::size_t r) {
        const std::size_t reads_before = host_reads();
        env.reader->OnLPLHeartbeat(env.ctx, Heartbeat(first, 1));
        client::LPLHeartbeat forged = *last_;
        forged.mutable_data()->set_counter(++forged_counter);
        env.reader->OnLPLHeartbeat(env.ctx, forged);
        env.reader->OnLPLHeartbeat(env.ctx, replayed);
        env.StoreHeartbeat(r % 2 == 0 ? forged : replayed);
        std::size_t passes = 0;
        while (env.reader->NumQueuedHeartbeats() > 0 && passes < 10) {
          ++passes;
          env.OnReader([&](std::unique_lock<std::mutex>& lock) {
            env.reader->runPassLocked(env.ctx, lock);
          });
        }
        const std::size_t reads = host_reads() - reads_before;
        if (r == 1) {
          passes_first = passes;
          reads_first = reads;
          failures_first = env.listener.failures().size();
        }
        ASSERT_EQ(Tail(), first);
        ASSERT_EQ(env.reader->NumQueuedHeartbeats(), 0u);
        EXPECT_EQ(passes, passes_first) << "round " << r;
        EXPECT_EQ(reads, reads_first) << "round " << r;
      },
      [&](std::size_t) {
        EXPECT_EQ(env.listener.failures().size(), failures_first);
        EXPECT_THAT(Keyed(), ElementsAre(env.le.leader.leader.get_participant(),
                                         x[0].get_participant(), x[1].get_participant()));
        EXPECT_TRUE(SenderHolds(x[0]));
        EXPECT_TRUE(SenderHolds(x[1]));
        EXPECT_EQ(env.reader->GetMkSeqno(), 0u);
      });
}

// C has verified B's heartbeats one by one; a participant that recorded
// them writes them back under "hb", oldest first, faster than C's worker
// passes, while B leads and once D has taken over from B. Each is B's and
// ahead of the one queued before it, but none is ahead of what C verified:
// the queue holds no more after 4N of them than after N, and no more than
// one that is news.
TEST_F(LplRefusedUpdateTest, ReplayedHeartbeatsOfTheLeaderQueueNoMoreThanOne) {
  const DeviceKey device_d = DeviceKey::KeyGen();
  const lpl::LeaderInfo d = env.le.LeaderOf(x[1].get_participant(), device_d);
  for (const bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "D leads after B" : "B leads");
    Follow();
    std::vector<client::LPLHeartbeat> recorded;
    for (int i = 0; i < 50; ++i) {
      recorded.push_back(Heartbeat(first, 1));
      Deliver(recorded.back());
    }
    ASSERT_EQ(Tail(), first);
    ASSERT_EQ(env.reader->NumQueuedHeartbeats(), 0u);
    if (taken_over) {
      env.reader->WithLock([&](auto&) {
        env.reader->prev_li_ = env.reader->li_;
        env.reader->li_ = d;
      });
    }
    RunNThen4NRounds(
        10, [&](std::size_t r) { env.reader->OnLPLHeartbeat(env.ctx, recorded[r - 1]); },
        [&](std::size_t) { EXPECT_LE(env.reader->NumQueuedHeartbeats(), 1u); });
  }
}

}  // namespace
}  // namespace jexobase::testing
