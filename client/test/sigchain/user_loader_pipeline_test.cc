// The user loader's request pipeline against the fake key server: the
// cache, the disk, single loads and batches, and the duties after loading
// the own user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cannot_load_user_exception.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/invalid_load_user_arg_exception.h"
#include "instrumenters/performance_instrumenter.h"
#include "runtime/db_test_support.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "sigchain/user_sigchain_state.h"
#include "support/fake_chain_storage.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/recording_inbox_storage.h"
#include "support/test_user_context.h"
#include "support/testable_user_loader.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using testing::FakeChainStorage;
using ::testing::HasSubstr;
using testing::KeyServerTestEnv;
using testing::LoggedMessages;
using testing::TestableUserLoader;
using testing_util::Eventually;
using testing_util::ThrowsInternalError;

using Results = std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;

// The environment's signed-in user. The pipeline treats this uid apart from the others in nearly
// every step tested below.
const std::string kOwn = KeyServerTestEnv::kUID;

// Each key equals the uid inside its argument, as LoadUserBatch requires. A test that wants them
// to differ adds such an entry by hand.
std::unordered_map<UserID, LoadUserArg> Requests(const std::vector<std::string>& uids) {
  std::unordered_map<UserID, LoadUserArg> requests;
  for (const std::string& uid : uids) requests.emplace(UserID(uid), LoadUserArg(UserID(uid)));
  return requests;
}

// Numbers are padded to three digits, so that the order of the strings is that of the numbers: 7
// gives "007", which sorts before "010". Meant for a count of up to 1000, where the last number
// still has three digits.
std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> uids;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    uids.push_back(prefix + std::string(3 - n.size(), '0') + n);
  }
  return uids;
}

// Runs the loader from end to end against chains kept in the fake server. A user not given to
// Serve has no chain there, and the server refuses it.
class UserLoaderPipelineTest : public ::testing::Test {
 protected:
  UserLoaderPipelineTest() {
    env_.gctx().setDB(nullptr, ":memory:");
    // The second argument is the largest number of users in one batch; some tests build the loader
    // again with a smaller one to get several batches.
    loader_ = std::make_unique<TestableUserLoader>(&env_.gctx(), 200);
  }

  // A one-link chain of `uid` at the server.
  void Serve(const std::string& uid) {
    // The chain is a single root link with one device and the first per-user key, so a loaded user
    // is at seqno 1. No side chains are stored for it.
    testing::UserChainForger forger(uid);
    store_.PutChain(
        ChainType::USER, uid,
        {forger.Append(forger.Root(testing::MakeForgeDevice(0x41), testing::ForgePerUserKey(1)))});
  }

  // The users of each fetch, in order; a single fetch is marked "single".
  std::vector<std::vector<std::string>> FetchedUsers() {
    // Turns the server's record into plain lists. A single load of bob becomes {"single", "bob"}
    // and a batch of two {"bob", "carol"}, so one comparison checks order, grouping and kind of
    // request.
    std::vector<std::vector<std::string>> out;
    for (const testing::SigchainFetch& fetch : env_.server().Fetches()) {
      std::vector<std::string> users;
      if (!fetch.batch) users.push_back("single");
      for (const testing::UserFetch& user : fetch.users) users.push_back(user.uid);
      out.push_back(users);
    }
    return out;
  }

  // Messages are picked by the function that logged them, so logging from other steps does not
  // disturb the expected list.
  std::vector<std::string> Logged(const std::string& function) {
    return LoggedMessages(env_.log(), "UserLoader", function);
  }

  KeyServerTestEnv env_;
  // A reference into the server inside env_, so it must be declared after it. The loader comes
  // last and is destroyed first.
  FakeChainStorage& store_ = env_.server().StoreChains();
  std::shared_ptr<Context> ctx_ = env_.WorkerCtx();
  std::unique_ptr<TestableUserLoader> loader_;
};

// Follows one user through the three places it can come from: the server, the memory of the
// loader, and the database that the loaders share.
TEST_F(UserLoaderPipelineTest, FetchesAnUncachedUserOnceThenAnswersFromMemoryAndDisk) {
  Serve("bob");
  const std::shared_ptr<const User> bob = loader_->LoadUser(ctx_, LoadUserArg(UserID("bob")));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->GetUserID(), "bob");
  EXPECT_EQ(bob->GetSeqno(), 1u);
  EXPECT_EQ(FetchedUsers(), (std::vector<std::vector<std::string>>{{"single", "bob"}}));

  // Fresh in memory: the same user, nothing sent.
  EXPECT_EQ(loader_->LoadUser(ctx_, LoadUserArg(UserID("bob"))), bob);
  EXPECT_EQ(env_.server().Fetches().size(), 1u);

  // A new loader finds the user on disk, even without network.
  TestableUserLoader second(&env_.gctx());
  // With no_network set, a miss would throw instead of fetching, so an answer here can only come
  // from the disk.
  const auto from_disk = second.LoadUser(ctx_, LoadUserArg(UserID("bob")).SetNoNetwork(true));
  EXPECT_EQ(from_disk->GetSeqno(), 1u);
  EXPECT_EQ(env_.server().Fetches().size(), 1u);
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
  second.Shutdown(ctx_);
}

TEST_F(UserLoaderPipelineTest, AForceLatestLoadFetchesFromTheCachedTail) {
  Serve("bob");
  loader_->LoadUser(ctx_, LoadUserArg(UserID("bob")));
  // Forcing the latest state makes the cached entry stale, even though it has only just been
  // loaded.
  const auto again = loader_->LoadUser(ctx_, LoadUserArg(UserID("bob")).SetForceLatest());
  EXPECT_EQ(again->GetSeqno(), 1u);
  const auto fetches = env_.server().Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  const testing::FetchedChainArg* user = fetches[1].users.at(0).Arg(ChainType::USER);
  ASSERT_NE(user, nullptr);
  // The cached user is kept and the fetch starts from its seqno 1. The server has nothing newer,
  // so the user still stands at 1 afterwards.
  EXPECT_EQ(user->low, 1u);
  EXPECT_THAT(Logged("preprocessLoadRequest"),
              ::testing::Contains(HasSubstr("cached sigchains entry stale, network required")));
}

// A stored record that is not the requested user's, or holds no chain, is a
// disk miss: it would otherwise answer as a user without devices.
TEST_F(UserLoaderPipelineTest, AStoredRecordOfAnotherUserOrOfNoChainIsADiskMiss) {
  struct Case {
    std::string name;
    std::string record_uid;
    uint64_t seqno;
  };
  // The first record has a chain but names carol, the second names bob but ends at seqno 0. Both
  // are stored under bob's key.
  for (const Case& c : {Case{"other user", "carol", 3}, Case{"empty chain", "bob", 0}}) {
    SCOPED_TRACE(c.name);
    client::UserChainState state;
    state.mutable_user_id()->set_uid(c.record_uid);
    state.mutable_chain_state()->mutable_seqno()->set_seqno(c.seqno);
    SigchainStorage(&env_.gctx()).StoreUser(ctx_, UserID("bob"), user_sigchain::State(state));
    // A new loader has nothing in memory and must therefore read the record just stored.
    TestableUserLoader fresh(&env_.gctx());
    // Without network the miss cannot be made good by a fetch, so it shows as this refusal.
    EXPECT_THAT([&] { fresh.LoadUser(ctx_, LoadUserArg(UserID("bob")).SetNoNetwork(true)); },
                ThrowsInternalError<CannotLoadUserException>(
                    1, 38,
                    "failed to load user: load arg specifies no_network=true but there is no "
                    "valid cached user"));
    fresh.Shutdown(ctx_);
  }
  EXPECT_TRUE(env_.server().Fetches().empty());
}

TEST_F(UserLoaderPipelineTest, RefusalsOfASingleLoadLeaveNothingPendingOrOutstanding) {
  // An empty uid is refused before a request is made; only the load of "nobody" below reaches the
  // server.
  EXPECT_THAT([&] { loader_->LoadUser(ctx_, LoadUserArg(UserID(""))); },
              ThrowsInternalError<InvalidLoadUserArgException>(
                  1, 129, "invalid load user argument: load arg must specify a uid"));
  // No chain at the server: its error passes through unchanged.
  EXPECT_ANY_THROW(loader_->LoadUser(ctx_, LoadUserArg(UserID("nobody"))));
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
  // One fetch for two failed loads: the one for "nobody".
  EXPECT_EQ(env_.server().Fetches().size(), 1u);
}

// The own user has no chain at this server, so the load fails. What counts is the request, which
// asks for all five chains although the argument sets no need flag.
TEST_F(UserLoaderPipelineTest, TheOwnUserIsAlwaysAskedForEveryChain) {
  EXPECT_ANY_THROW(loader_->LoadUser(ctx_, LoadUserArg(UserID(kOwn))));
  const auto fetches = env_.server().Fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].users.at(0).ChainTypes(),
            (std::vector<ChainType>{ChainType::USER, ChainType::ACCOUNT, ChainType::ADN,
                                    ChainType::MEMBERSHIP, ChainType::EMAIL}));
}

// 450 users at no more than 200 a batch make 200, 200 and 50. The requests arrive in an unordered
// map, so the id order must come from the loader.
TEST_F(UserLoaderPipelineTest, ABatchOf450UncachedUsersIsSentAs200And200And50InIdOrder) {
  const std::vector<std::string> uids = Numbered("u", 450);
  const Results results = loader_->LoadUserBatch(ctx_, Requests(uids));
  const auto fetched = FetchedUsers();
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[0].size(), 200u);
  EXPECT_EQ(fetched[1].size(), 200u);
  EXPECT_EQ(fetched[2].size(), 50u);
  // The first and last ids of the batches show the cut: u000 to u199, u200 to u399, and u400 to
  // u449.
  EXPECT_EQ(fetched[0].front(), "u000");
  EXPECT_EQ(fetched[1].front(), "u200");
  EXPECT_EQ(fetched[2].back(), "u449");
  // None has a chain: each gets the server's refusal.
  ASSERT_EQ(results.size(), 450u);
  // A refusal for one user is returned as that user's result and does not throw, so the call gives
  // 450 errors.
  for (const auto& [uid, result] : results) {
    ASSERT_FALSE(result.is_result()) << uid;
    EXPECT_THAT(result.get_error().get_error_msg(),
                HasSubstr("Request for user: " + uid + " failed with error: "));
  }
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
}

// Mixes users that load, one the server refuses and two arguments that are invalid from the start.
// Each key must get its own result.
TEST_F(UserLoaderPipelineTest, ABatchLoadsEachUserAndKeepsEachFailureToItsUser) {
  Serve("bob");
  Serve("carol");
  Serve("dave");
  // Dave has a chain, so the failure comes from this error alone and not from a missing chain.
  store_.SetUserError("dave", testing::FetchError{26, "dave is gone"});
  std::unordered_map<UserID, LoadUserArg> requests = Requests({"bob", "carol", "dave"});
  // The argument names nobody, so the error can only be returned under the map key "empty".
  requests.emplace(UserID("empty"), LoadUserArg(UserID("")));
  // Under another key, bob would be taken twice by one call.
  requests.emplace(UserID("alias"), LoadUserArg(UserID("bob")));

  const Results results = loader_->LoadUserBatch(ctx_, requests);
  // Results are stored under the request's keys, so the two invalid entries count as well.
  ASSERT_EQ(results.size(), 5u);
  for (const std::string uid : {"bob", "carol"}) {
    ASSERT_TRUE(results.at(UserID(uid)).is_result()) << uid;
    EXPECT_EQ(results.at(UserID(uid)).get_result()->GetUserID(), uid);
  }
  EXPECT_EQ(results.at(UserID("dave")).get_error().get_error_msg(),
            "Request for user: dave failed with error: dave is gone");
  const ErrorDesc& empty = results.at(UserID("empty")).get_error();
  EXPECT_EQ(empty.get_error_code(), 1);
  EXPECT_THAT(empty.get_error_msg(), HasSubstr("load arg must specify a uid"));
  EXPECT_THAT(results.at(UserID("alias")).get_error().get_error_msg(),
              HasSubstr("invalid load user argument: batch key alias names another uid: bob"));
  // The invalid entries are sorted out before the fetch and do not keep the other three from being
  // sent.
  EXPECT_EQ(FetchedUsers(), (std::vector<std::vector<std::string>>{{"bob", "carol", "dave"}}));

  // All cached now: nothing is sent.
  const Results cached = loader_->LoadUserBatch(ctx_, Requests({"bob", "carol"}));
  // The very same user object comes back, not an equal one loaded again.
  EXPECT_EQ(cached.at(UserID("bob")).get_result(), results.at(UserID("bob")).get_result());
  EXPECT_EQ(env_.server().Fetches().size(), 1u);
  // Exactly one message: the first call had to fetch and so did not log the short cut.
  EXPECT_THAT(Logged("LoadUserBatch"),
              ElementsAre("short circuiting, request fulfilled from cache"));
}

// The server's answer need not match the request. A requested user that is missing becomes an
// error, and so does one that nobody asked for.
TEST_F(UserLoaderPipelineTest, AUserLeftOutOfTheAnswerFailsAndAnExtraOneCannotBeMatched) {
  Serve("bob");
  Serve("carol");
  store_.EditBatchAnswers([](v1::GetSigchainBatchResponse& answer) {
    // Carol's result is taken out, and a copy of bob's goes in under a new name.
    answer.mutable_results()->erase("carol");
    (*answer.mutable_results())["mallory"] = answer.results().at("bob");
  });
  const Results results = loader_->LoadUserBatch(ctx_, Requests({"bob", "carol"}));
  // Three results for two requests: the extra user is reported too, under its own uid, instead of
  // being dropped silently.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results.at(UserID("bob")).is_result());
  const ErrorDesc& left_out = results.at(UserID("carol")).get_error();
  EXPECT_EQ(left_out.get_error_code(), 1);
  EXPECT_THAT(left_out.get_error_msg(),
              HasSubstr("failed to load user: key server answer has no result for user: carol"));
  const ErrorDesc& extra = results.at(UserID("mallory")).get_error();
  EXPECT_EQ(extra.get_error_code(), 1);
  EXPECT_THAT(extra.get_error_msg(), HasSubstr("key server answered for a user not requested"));
}

TEST_F(UserLoaderPipelineTest, AnAnswerForAUserOfAnotherBatchIsLeftToThatBatch) {
  // With one user per batch, bob and carol go out as two batches, bob first because of the id
  // order.
  loader_ = std::make_unique<TestableUserLoader>(&env_.gctx(), 1);
  Serve("bob");
  Serve("carol");
  // The first batch (bob) also carries a forged answer for carol.
  store_.EditBatchAnswers([](v1::GetSigchainBatchResponse& answer) {
    // Edits only the answer that contains bob; the answer to carol's own batch stays as the server
    // made it.
    if (answer.results().count("bob") != 0) {
      v1::SigchainBatchResult forged;
      forged.mutable_error()->set_code(26);
      forged.mutable_error()->set_message("forged");
      (*answer.mutable_results())["carol"] = forged;
    }
  });
  const Results results = loader_->LoadUserBatch(ctx_, Requests({"bob", "carol"}));
  EXPECT_TRUE(results.at(UserID("bob")).is_result());
  // Had the forged error been taken, carol would have failed before her own batch was answered.
  EXPECT_TRUE(results.at(UserID("carol")).is_result());
  EXPECT_EQ(FetchedUsers(), (std::vector<std::vector<std::string>>{{"bob"}, {"carol"}}));
}

// An error for the fetch as a whole belongs to no single user, so it is thrown instead of being
// returned per user. The entries taken for the batch must still be given back.
TEST_F(UserLoaderPipelineTest, AFailedBatchFetchFailsTheWholeCall) {
  Serve("bob");
  store_.FailFetches(testing::FakeKeyServer::Error(500, 1, "down"), FakeChainStorage::kEveryFetch);
  EXPECT_ANY_THROW(loader_->LoadUserBatch(ctx_, Requests({"bob", "carol"})));
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
}

// The own user goes alone and first, so that verifying another user of the
// call may load it (an escrow admin's box) while the others' entries are
// held.
TEST_F(UserLoaderPipelineTest, TheOwnUserIsABatchOfItsOwnBeforeTheOthers) {
  Serve("bob");
  Serve("zed");
  const Results results = loader_->LoadUserBatch(ctx_, Requests({"zed", kOwn, "bob"}));
  // The own user is sent first although the batch has room for all three; the other two follow
  // together in id order.
  EXPECT_EQ(FetchedUsers(), (std::vector<std::vector<std::string>>{{kOwn}, {"bob", "zed"}}));
  // The failed load of the own user does not stop the batch that comes after it.
  EXPECT_FALSE(results.at(UserID(kOwn)).is_result());
  EXPECT_TRUE(results.at(UserID("bob")).is_result());
}

// Verifying the member opens its escrow box, which loads the signed-in
// admin while the member's entry is held: the admin's own entry is free by
// then.
TEST_F(UserLoaderPipelineTest, AnEscrowAdminsBatchWithItsMemberFinishes) {
  const std::string member_uid = testing::ForgedSideChains::kUid;
  testing::AccountMember member(member_uid);
  // The member's chain gets a second device, added and approved by the first one, which carries
  // the escrow part for the admin.
  const testing::ForgeDevice escrow_device = testing::MakeForgeDevice(0x31, testing::kEscrowDevice);
  const testing::ForgeEscrowAdmin admin;
  member.user.push_back(member.forger.Append(member.forger.AddAndApprove(
      member.first, escrow_device, "escrow", 1, std::nullopt, {}, &admin)));
  store_.PutChain(ChainType::USER, member_uid, member.user);
  store_.PutSideChains(member_uid, member.sides);
  // The key pair the box is sealed for. Its public half must be the one that goes into
  // SealEscrowBox below.
  const testing::ForgedPuk admin_puk = testing::ForgePuk(0x0a);
  jexobox::encryption::asymmetric::PublicKey admin_key;
  const std::string& bytes = admin_puk.advert.encryption().key_bytes();
  // Copies the key's bytes into the fixed-size key type; this needs a destination at least as long
  // as the source.
  std::copy(bytes.begin(), bytes.end(), admin_key.begin());
  store_.ServeEscrowBox(
      member_uid, kOwn,
      testing::SealEscrowBox(testing::ForgeBoxDeviceKey(0x31), testing::EscrowBoxAd(4, 1),
                             testing::ForgeBoxDeviceKey(0x5e), admin_key));

  // Runs on another thread so that the test can limit its wait: an entry locked twice by the same
  // call would otherwise show as a test that never ends.
  auto batch = std::async(std::launch::async, [&] {
    return loader_->LoadUserBatch(ctx_, Requests({member_uid, kOwn}));
  });
  ASSERT_EQ(batch.wait_for(testing_util::kHangLimit), std::future_status::ready);
  const Results results = batch.get();
  EXPECT_TRUE(results.at(UserID(member_uid)).is_result());
  // The admin has no chain here, so its box stays shut.
  EXPECT_FALSE(results.at(UserID(kOwn)).is_result());
  // Three fetches: the admin's batch, the member's batch, and a single load of the admin made
  // while the member is verified. The last is needed because the admin's batch failed and left
  // nothing in the cache.
  EXPECT_EQ(FetchedUsers(),
            (std::vector<std::vector<std::string>>{{kOwn}, {member_uid}, {"single", kOwn}}));
}

// Two calls take the entries of the same users at the same time. If they took them in different
// orders, each could hold an entry the other is waiting for.
TEST_F(UserLoaderPipelineTest, BatchesOfTheSameUsersOnTwoThreadsBothFinish) {
  // Batches of three split the twelve users into four batches, so the two threads can meet at
  // several points.
  loader_ = std::make_unique<TestableUserLoader>(&env_.gctx(), 3);
  std::vector<std::string> uids = Numbered("v", 12);
  for (const std::string& uid : uids) Serve(uid);
  std::vector<std::string> reversed(uids.rbegin(), uids.rend());
  auto run = [&](const std::vector<std::string>& order) {
    std::unordered_map<UserID, LoadUserArg> requests;
    for (const std::string& uid : order) {
      // Without the forced latest state, rounds after the first would be answered from the cache
      // and the threads would hardly meet.
      requests.emplace(UserID(uid), LoadUserArg(UserID(uid)).SetForceLatest());
    }
    // The requests are captured by copy, because the local map is gone by the time the thread uses
    // it.
    return std::async(std::launch::async,
                      [&, requests] { return loader_->LoadUserBatch(env_.WorkerCtx(), requests); });
  };
  for (int round = 0; round < 3; ++round) {
    auto first = run(uids);
    auto second = run(reversed);
    // Waiting with a limit turns a deadlock into a failed assertion.
    ASSERT_EQ(first.wait_for(testing_util::kHangLimit), std::future_status::ready);
    ASSERT_EQ(second.wait_for(testing_util::kHangLimit), std::future_status::ready);
    for (auto* future : {&first, &second}) {
      const Results results = future->get();
      ASSERT_EQ(results.size(), uids.size());
      for (const auto& [uid, result] : results) EXPECT_TRUE(result.is_result()) << uid;
    }
  }
}

// The first load fetches while the others wait for the same entry, and then they take the user it
// has put there.
TEST_F(UserLoaderPipelineTest, EightThreadsLoadingOneUncachedUserMakeOneFetch) {
  Serve("bob");
  env_.server().HoldAnswers("sigchain");
  std::vector<std::future<std::shared_ptr<const User>>> loads;
  for (int i = 0; i < 8; ++i) {
    loads.push_back(std::async(std::launch::async, [&] {
      return loader_->LoadUser(env_.WorkerCtx(), LoadUserArg(UserID("bob")));
    }));
  }
  // One held request shows that the first thread is at the server; the next line waits until the
  // other seven have joined it.
  ASSERT_TRUE(env_.server().WaitForHeld(1));
  // All eight must be pending before the answer goes out. A thread that started later would find
  // the user in the cache and prove nothing about waiting together.
  ASSERT_TRUE(Eventually([&] { return loader_->PendingCount() == 8; }));
  // Holding is switched off before the release, so that a second fetch, if there were one, would
  // be answered and then counted below instead of hanging.
  env_.server().HoldAnswers("sigchain", false);
  EXPECT_EQ(env_.server().ReleaseHeld(), 1u);
  std::shared_ptr<const User> first;
  for (auto& load : loads) {
    ASSERT_EQ(load.wait_for(testing_util::kHangLimit), std::future_status::ready);
    const auto user = load.get();
    if (!first) first = user;
    // The eight loads share one user object, not eight equal ones.
    EXPECT_EQ(user, first);
  }
  EXPECT_EQ(env_.server().Fetches().size(), 1u);
}

TEST_F(UserLoaderPipelineTest, ShutdownDuringAFetchReturnsOnceTheLoadHasFailed) {
  Serve("bob");
  env_.server().HoldAnswers("sigchain");
  auto load = std::async(std::launch::async,
                         [&] { loader_->LoadUser(env_.WorkerCtx(), LoadUserArg(UserID("bob"))); });
  ASSERT_TRUE(env_.server().WaitForHeld(1));
  // Cancels the waiting load and returns only when that load has given up its registration; the
  // counts below are therefore read without further waiting.
  loader_->Shutdown(ctx_);
  // The load has completed, its entry released, by the time Shutdown
  // returns.
  EXPECT_EQ(loader_->OutstandingCount(), 0u);
  EXPECT_EQ(loader_->PendingCount(), 0u);
  // The exception from the other thread is thrown again by get.
  EXPECT_THROW(load.get(), ContextCanceledException);
  // The answer was still held, so the load ended through the cancellation and not through a late
  // reply.
  EXPECT_EQ(env_.server().ReleaseHeld(), 1u);
  EXPECT_THAT(
      [&] { loader_->LoadUser(ctx_, LoadUserArg(UserID("bob"))); },
      ThrowsInternalError<ClientException>(
          1, 120, "registerOutstandingRequest: request aborted because loader was shutdown"));
}

// The own user's duties after a load, on users made in place.
class OwnUserPostProcessTest : public ::testing::Test {
 protected:
  // Used both as the id of this device in the global context and as the device in the own user's
  // chain. The two must agree for the revocation test to find itself revoked.
  static inline const std::string kDevice = "device-0001";

  OwnUserPostProcessTest() {
    user_.gctx.setDB(nullptr, ":memory:");
    user_.gctx.setJBDeviceID(JBDeviceID(kDevice));
    inbox_ = user_.InstallRecordingInbox();
    // Stands in for the logout work: the tests only count how often the handler runs.
    user_.gctx.RegisterOnLogoutAndDeprovisionHandler("test", [this] { ++logouts_; });
    loader_ = std::make_unique<TestableUserLoader>(&user_.gctx);
  }

  // The own user at seqno 2 with this device, active or revoked, and no
  // account.
  std::shared_ptr<User> Own(bool active, uint64_t seqno = 2) {
    // Made directly as a state, without links or signatures, so the tests can choose the device's
    // status and the seqno without forging a chain.
    client::UserChainState chain;
    chain.mutable_user_id()->set_uid(kOwn);
    chain.set_is_self(true);
    chain.mutable_chain_state()->mutable_seqno()->set_seqno(seqno);
    chain.mutable_chain_state()->mutable_tail_hash()->set_hash(std::string(32, 'T'));
    // Creates the account details without an account id, so they are present but name no account.
    chain.mutable_local_account_member_details()->mutable_account_member_details();
    chain.add_historical_email_details()->mutable_email_details()->set_email("alice@example.org");
    // The map's key is the seqno of the link that added the device, the same 1 as in the entry.
    client::UserSigchainDeviceEntry& entry = (*chain.mutable_devices())[1];
    entry.mutable_seqno()->set_seqno(1);
    entry.set_active(active);
    entry.mutable_device_id()->set_device_id(kDevice);
    entry.mutable_approved_by()->set_seqno(1);
    return std::make_shared<User>(&user_.gctx, std::make_unique<user_sigchain::State>(chain));
  }

  // Wraps a finished user the way a load would hand it to postProcessUserLoad, always under the
  // own uid. The entry belongs to this context alone.
  UserLoader::LoadUserContext Context(const std::shared_ptr<User>& user) {
    const LoadUserArg arg{UserID(kOwn)};
    return UserLoader::LoadUserContext{arg, std::make_unique<UserLoaderTask>(
                                                user_.ctx, std::make_shared<UserCacheEntry>(user),
                                                arg, [] { return false; }, [] {})};
  }

  std::vector<std::string> InboxOps() const { return user_.inbox_calls.Ops(); }

  // Declared first because the inbox pointer and the loader both depend on it; it is destroyed
  // last.
  testing::TestUserContext user_{kOwn};
  testing::RecordingInboxStorage* inbox_ = nullptr;
  int logouts_ = 0;
  std::unique_ptr<TestableUserLoader> loader_;
};

// A device that finds itself revoked has nothing left to do but log out: the inbox is not touched
// and no key rotation is tried.
TEST_F(OwnUserPostProcessTest, ARevokedDeviceOnlyLogsOut) {
  auto lctx = Context(Own(false));
  loader_->postProcessUserLoad(user_.ctx, lctx);
  EXPECT_EQ(logouts_, 1);
  EXPECT_TRUE(InboxOps().empty());
  EXPECT_FALSE(lctx.puk_rotated);
}

// While the user has not looked at the changes, the key must not be rotated, so the modal is
// raised in place of the rotation.
TEST_F(OwnUserPostProcessTest, UnreadChangesRaiseTheApprovalModalInsteadOfARotation) {
  // The change is at seqno 2, and the inbox has seen up to 2, the same as the user's chain: in
  // step, but with something unread.
  inbox_->inbox.add_identity_change_inbox()->mutable_seqno()->set_seqno(2);
  inbox_->inbox.mutable_max_seqno_seen()->set_seqno(2);
  auto lctx = Context(Own(true));
  loader_->postProcessUserLoad(user_.ctx, lctx);
  EXPECT_EQ(logouts_, 0);
  EXPECT_THAT(InboxOps(), ::testing::Contains("InboxStorage::FlushNotifications"));
  EXPECT_FALSE(lctx.puk_rotated);
  // The modal is a queued task. It reaches the app only when the main-thread queue is run, so this
  // must come before the calls are counted.
  user_.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
  const auto modal = user_.app.log().Calls("OnApprovalModal");
  EXPECT_EQ(modal.size(), 1u);
  EXPECT_THAT(LoggedMessages(user_.logger, "UserLoader", "postProcessUserLoad"),
              ::testing::Contains("Has sigchain inbox unreads, emplacing OnApprovalModalTask"));
}

TEST_F(OwnUserPostProcessTest, WithoutUnreadsTheOwedRotationIsAskedFor) {
  auto lctx = Context(Own(true));
  loader_->postProcessUserLoad(user_.ctx, lctx);
  EXPECT_FALSE(lctx.puk_rotated);
  EXPECT_THAT(InboxOps(), ::testing::Contains("InboxStorage::FlushNotifications"));
  EXPECT_TRUE(user_.app.log().Calls("OnApprovalModal").empty());
  // The message proves that the rotation was asked for. There was nothing to rotate, so
  // puk_rotated stays false.
  EXPECT_THAT(LoggedMessages(user_.logger, "User", "RotatePUKIfNeeded"),
              ElementsAre("no PUK rotation needed"));
}

// The loader's counts are no reason to fail a load.
TEST_F(OwnUserPostProcessTest, ALoadWithoutInstrumentationStillAnswers) {
  client::UserChainState chain;
  chain.mutable_user_id()->set_uid("bob");
  chain.mutable_chain_state()->mutable_seqno()->set_seqno(1);
  SigchainStorage(&user_.gctx).StoreUser(user_.ctx, UserID("bob"), user_sigchain::State(chain));
  // Set only after the user has been stored, so the missing instrumenter affects nothing but the
  // load itself.
  user_.gctx.setPerfInstrumenter(nullptr);
  const auto bob = loader_->LoadUser(user_.ctx, LoadUserArg(UserID("bob")).SetNoNetwork(true));
  EXPECT_EQ(bob->GetSeqno(), 1u);
  // The missing statistics leave one message in the log, and the load goes on to its answer.
  EXPECT_EQ(LoggedMessages(user_.logger, "UserLoader", "getUserTask").size(), 1u);
}

// Bob is not the signed-in user, so neither his devices nor the inbox are looked at, and there is
// no logout.
TEST_F(OwnUserPostProcessTest, AnotherUserHasNoDuties) {
  client::UserChainState chain;
  chain.mutable_user_id()->set_uid("bob");
  chain.mutable_chain_state()->mutable_seqno()->set_seqno(1);
  auto lctx =
      Context(std::make_shared<User>(&user_.gctx, std::make_unique<user_sigchain::State>(chain)));
  loader_->postProcessUserLoad(user_.ctx, lctx);
  EXPECT_TRUE(InboxOps().empty());
  EXPECT_EQ(logouts_, 0);
}

// An own user whose inbox has seen another seqno is loaded from scratch.
TEST_F(OwnUserPostProcessTest, AnInboxOutOfStepWithTheCachedOwnUserMeansFromScratch) {
  // The stored user is at seqno 3. The inbox is set first to 3 and later to 2, so the same record
  // is tried once in step and once out of step.
  SigchainStorage(&user_.gctx).StoreUser(user_.ctx, UserID(kOwn), *Own(true, 3)->CloneState());
  inbox_->inbox.mutable_max_seqno_seen()->set_seqno(3);
  {
    // This context lives in a block of its own, so its task on the own user's entry is gone before
    // the second request for the same user.
    const auto lctx = loader_->preprocessLoadRequest(user_.ctx, LoadUserArg(UserID(kOwn)));
    ASSERT_NE(lctx.task->GetUser(), nullptr);
    // The argument asked for none of these; they are switched on because it is the own user.
    EXPECT_TRUE(lctx.arg.NeedEmail() && lctx.arg.NeedAccount() && lctx.arg.NeedADN() &&
                lctx.arg.NeedIDP());
  }
  inbox_->inbox.mutable_max_seqno_seen()->set_seqno(2);
  const auto lctx = loader_->preprocessLoadRequest(user_.ctx, LoadUserArg(UserID(kOwn)));
  // The cached user is dropped from the task, so the next fetch would start at the root instead of
  // after seqno 3.
  EXPECT_EQ(lctx.task->GetUser(), nullptr);
  EXPECT_FALSE(lctx.use_cache);
  EXPECT_THAT(LoggedMessages(user_.logger, "UserLoader", "preprocessLoadRequest"),
              ::testing::Contains(
                  "sigchain inbox out of sync! inbox seqno:2; entry seqno:3; setting FromScratch"));
}

// What a cached user answers, and what a request makes the loader fetch
// again, for users stored on disk: carol with e-mail and account (no ADN),
// bob with neither.
TEST_F(OwnUserPostProcessTest, TheCachedUserAnswersOnlyWhatItHolds) {
  // Stores a user at seqno 5, cached just now, so it counts as fresh until a request says
  // otherwise. Only with_account gives it an address and an account.
  const auto store = [&](const std::string& uid, bool with_account) {
    client::UserChainState chain;
    chain.mutable_user_id()->set_uid(uid);
    chain.mutable_chain_state()->mutable_seqno()->set_seqno(5);
    chain.mutable_chain_state()->mutable_cached_at()->set_time(user_.clock.UTCnow());
    if (with_account) {
      chain.add_historical_email_details()->mutable_email_details()->set_email(uid +
                                                                               "@example.org");
      chain.mutable_local_account_member_details()
          ->mutable_account_member_details()
          ->mutable_account_id()
          ->set_id("acct-1");
    }
    SigchainStorage(&user_.gctx).StoreUser(user_.ctx, UserID(uid), user_sigchain::State(chain));
  };
  store("carol", true);
  store("bob", false);

  // The ways a request can go, from least to most work: answered from the cache, fetched after the
  // cached tail, the account chain read again in full, the cached user dropped, or an exception.
  enum class Outcome { kCache, kFetchOnTop, kAccountReload, kFromScratch, kRefused };
  struct Case {
    std::string name;
    std::string uid;
    std::function<void(LoadUserArg&)> edit;
    Outcome outcome;
  };
  // Several cases also set stale-ok. It rules out age as the reason, so a fetch can only come from
  // the thing that is missing.
  const std::vector<Case> cases = {
      {"fresh", "carol", [](LoadUserArg&) {}, Outcome::kCache},
      {"stale", "carol", [](LoadUserArg& a) { a.SetForceLatest(); }, Outcome::kFetchOnTop},
      {"stale but stale-ok", "carol",
       [](LoadUserArg& a) {
         a.SetForceLatest();
         a.SetStaleOK(true);
       },
       Outcome::kCache},
      {"missing generation", "carol",
       [](LoadUserArg& a) {
         // Carol's stored chain has no per-user key of generation 5, and stale-ok does not excuse
         // that.
         a.SetStaleOK(true);
         a.SetNeedKeyGeneration(5);
       },
       Outcome::kFetchOnTop},
      {"missing signing device", "carol",
       [](LoadUserArg& a) {
         // The chain has no device at all, so this one cannot be found in it.
         a.SetStaleOK(true);
         a.SetNeedSigningID(JBDeviceID("nodev"));
       },
       Outcome::kFetchOnTop},
      {"its own address to verify", "carol",
       [](LoadUserArg& a) {
         // The address to verify is given through the constructor, so the whole argument is
         // replaced and not just one field.
         a = LoadUserArg(UserID("carol"), NormalizedJxmailAddress("carol@example.org"),
                         KeyFindOptions());
       },
       Outcome::kCache},
      {"another address to verify", "carol",
       [](LoadUserArg& a) {
         a = LoadUserArg(UserID("carol"), NormalizedJxmailAddress("alice@example.org"),
                         KeyFindOptions());
         a.SetStaleOK(true);
       },
       Outcome::kFetchOnTop},
      {"ADN of a known account", "carol", [](LoadUserArg& a) { a.SetNeedADN(true); },
       Outcome::kAccountReload},
      {"ADN of an unknown account", "bob", [](LoadUserArg& a) { a.SetNeedADN(true); },
       Outcome::kFromScratch},
      {"missing e-mail", "bob", [](LoadUserArg& a) { a.SetNeedEmail(true); },
       Outcome::kFromScratch},
      {"missing account", "bob", [](LoadUserArg& a) { a.SetNeedAccount(true); },
       Outcome::kFromScratch},
      {"from scratch", "carol", [](LoadUserArg& a) { a.SetFromScratch(true); },
       Outcome::kFromScratch},
      {"no network, stale", "carol",
       [](LoadUserArg& a) {
         // The entry is stale and may not be refreshed, so neither answering nor fetching is
         // allowed.
         a.SetForceLatest();
         a.SetNoNetwork(true);
       },
       Outcome::kRefused},
  };
  // Setters change the request and return a copy: one call per statement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loader for each case reads the stored record again and is not influenced by entries
    // that earlier cases left in memory.
    TestableUserLoader loader(&user_.gctx);
    LoadUserArg arg{UserID(c.uid)};
    c.edit(arg);
    if (c.outcome == Outcome::kRefused) {
      EXPECT_THROW(loader.preprocessLoadRequest(user_.ctx, arg), CannotLoadUserException);
      // The call has thrown, so there is no context to look at.
      continue;
    }
    const auto lctx = loader.preprocessLoadRequest(user_.ctx, arg);
    EXPECT_EQ(lctx.use_cache, c.outcome == Outcome::kCache);
    // The reload flag is also set for bob, whose account is unknown. There it comes together with
    // a dropped user, which is why that case is named here apart from its outcome.
    EXPECT_EQ(lctx.account_reload,
              c.outcome == Outcome::kAccountReload || c.name == "ADN of an unknown account");
    // Only the outcome "from scratch" leaves the task without a user; the other outcomes build on
    // the one that was stored.
    EXPECT_EQ(lctx.task->GetUser() == nullptr, c.outcome == Outcome::kFromScratch);
  }
}

}  // namespace
}  // namespace jexobase
