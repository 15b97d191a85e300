// The signature-chain key finder over the REST key-server client and the
// fake key server, a stub user loader answering per user, users built from
// chain states and a recording inbox: the key-server cache, the
// classification of answers, user loading and the single-address errors.

#include "email/sigchain_email_key_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/exception_type.h"
#include "core/http_response_exception.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/sigchain_server_error.h"
#include "core/labeling_logger.h"
#include "sigchain/consume_side_chains.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/local_sigchain_inbox.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "sigchain/user_state_fixture.h"
#include "support/civil_steps.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/recording_inbox_storage.h"
#include "support/stored_inbox_record.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/key_access_error.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using testing::FakeKeyServer;
using ::testing::HasSubstr;
using testing::KeyServerTestEnv;
using testing::StubUserLoader;
using testing::TestUserContext;
using ::testing::UnorderedElementsAre;
using testing_util::ThrowsInternalError;

using LoadOutcome = ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>;

// The signed-in user's address. The context below is built for "alice", and the tests pair this
// address with uid "alice", so a lookup of it takes the finder's path for the user's own entity.
const std::string kSelf = "alice@example.com";
const std::string kBob = "bob@example.com";
// One string in two roles: the fixture sets it as the context's device id, and MakeUser gives it
// to the signed-in user's device. If they differed, the self user's chain would not contain the
// device the finder runs on.
const std::string kThisDevice = "device-aa";

// Batch results are keyed by the normalized address, so expectations must look them up through
// this as well, not by the raw text.
NormalizedJxmailAddress Addr(const std::string& text) { return NormalizedJxmailAddress(text); }

// Builds a successful answer. The address inside it is independent of the address it is registered
// under, which lets a test answer one address with another's data. The type is a plain cast, so a
// bare number such as 9 passes through unchanged.
raradiver::v1::EntityInfoBatchResult Answer(const std::string& email, EntityType type,
                                            const std::string& uid = "", int delegates = 0) {
  raradiver::v1::EntityInfoBatchResult result;
  raradiver::v1::GetUserInfoViaEmailResponse& info = *result.mutable_response();
  // Written even when the uid is empty, so "no user" reaches the finder as a uid message holding
  // an empty string, not as an absent message.
  info.mutable_uid()->set_uid(uid);
  info.set_email(email);
  info.set_entity_type(static_cast<uint32_t>(type));
  for (int i = 0; i < delegates; ++i) info.add_delegates()->set_text("delegate@example.com");
  return result;
}

// Takes the code as a plain number, so a test can send one without naming an enumerator, such as
// 99.
raradiver::v1::EntityInfoBatchResult ServerError(uint32_t code, const std::string& message) {
  raradiver::v1::EntityInfoBatchResult result;
  result.mutable_error()->set_code(code);
  result.mutable_error()->set_message(message);
  return result;
}

// Keeps the order of the request. Where one request carries several addresses the tests compare
// without order, since the order in which a batch lists them is not part of what they check.
std::vector<std::string> Emails(const raradiver::v1::GetEntityInfoViaEmailBatchRequest& request) {
  return {request.emails().begin(), request.emails().end()};
}

// A user with one device and one per-user-key generation; the signed-in
// user's device holds the seed.
std::shared_ptr<const User> MakeUser(GlobalContext& gctx, const std::string& uid,
                                     const std::string& email, bool self) {
  // `self` decides four things together: the device name, the is_self mark, which forged key is
  // used and whether its seed is held. They have to agree, because the finder compares what the
  // chain says with the signed-in user.
  client::UserChainState state = testing::UserChain({{1, self ? kThisDevice : "device-b1", 1}});
  state.mutable_user_id()->set_uid(uid);
  state.set_is_self(self);
  testing::AddLinkHashes(state, 1);
  testing::SetEmail(state, email, 1);
  testing::SetAccountMember(state, "");
  // With `self` true this generation comes with its seed, which is the one seed that the test of
  // the own entity with secrets counts. For another user only the public part is there.
  testing::AddPuk(state, testing::ForgePuk(self ? 1 : 2), 1, self);
  return std::make_shared<const User>(&gctx, std::make_unique<user_sigchain::State>(state));
}

// Opens the database inside a member initializer and hands back the context, so the contact
// storage declared with it is constructed over a context that already has its database.
GlobalContext* WithDatabase(TestUserContext& tc) {
  tc.OpenDatabaseInMemory();
  return &tc.gctx;
}

// Members are initialized in declaration order and depend on it: the environment takes the context
// and the server, the contact storage opens the database, and the finder takes both the context
// and the storage. Destruction runs the other way, so the finder goes before what it refers to.
// The constructor body runs last; the finder therefore meets the loader and the inbox through the
// context at lookup time, not at construction.
class SigchainEmailKeyFinderTest : public ::testing::Test {
 protected:
  SigchainEmailKeyFinderTest() {
    tc_.gctx.setJBDeviceID(JBDeviceID(kThisDevice));
    server_.ExpectJakToken(KeyServerTestEnv::kAccessToken);
    auto loader = std::make_unique<StubUserLoader>();
    // Taken before the move below. The context owns the loader from then on, and this pointer
    // serves to set its answers and read back the batches it was handed.
    loader_ = loader.get();
    tc_.gctx.setUserLoader(std::move(loader));
    inbox_ = tc_.InstallRecordingInbox();
  }

  // Gives all addresses the same options and runs under the worker context. A test that needs a
  // token per address, or another thread's context, builds its request itself.
  IEmailKeyFinder::BatchResult Batch(const std::vector<std::string>& addresses,
                                     const KeyFindOptions& options = {}) {
    IEmailKeyFinder::BatchRequest request;
    for (const std::string& address : addresses) request.emplace(Addr(address), options);
    return finder_.GetEntityFromEmailBatch(ctx_, request);
  }

  // Counts requests, not addresses: a batch of three stale addresses adds one, and a batch
  // answered wholly from the cache adds none.
  std::size_t KeyServerRequests() const { return server_.EntityInfoRequests().size(); }

  // Lets time pass without waiting. This is what ages a cached answer, in contrast to
  // StepCivilTime, which the civil-step test uses to shift the wall clock alone.
  void Advance(std::chrono::seconds by) { tc_.clock.Advance(by); }

  TestUserContext tc_{"alice"};
  FakeKeyServer server_;
  KeyServerTestEnv env_{tc_, server_, testing::ForgeBoxDeviceKey(0x21)};
  // Not owned, as is the inbox below: both belong to objects installed in the context. A test that
  // installs another inbox must stop using `inbox_` from there on.
  StubUserLoader* loader_ = nullptr;
  testing::RecordingInboxStorage* inbox_ = nullptr;
  // The floors of the chains this device verified and the addresses whose
  // fingerprints the user verified.
  contacts::SQLContactStorage verified_addresses_{WithDatabase(tc_)};
  SigchainEmailKeyFinder finder_{&tc_.gctx, verified_addresses_};
  std::shared_ptr<Context> ctx_ = env_.WorkerCtx();
};

// ---- The key server's answers and their cache ----

TEST_F(SigchainEmailKeyFinderTest, OneRequestPerBatchCarriesOnlyTheStaleAddressesAndTheJakToken) {
  // Answers for all three are in place from the start, so what the second request leaves out is
  // the finder's choice and not a gap in the server's data.
  for (const char* address : {"a@example.com", "b@example.com", "c@example.com"}) {
    server_.SetEntityInfo(address, Answer(address, EntityType::VIRTUAL_USER));
  }
  EXPECT_EQ(Batch({"a@example.com", "b@example.com"}).size(), 2u);
  Advance(std::chrono::seconds(100));
  // At 100 seconds the answers for a and b are still within their 300, so the result has three
  // entries while the request carries c alone.
  EXPECT_EQ(Batch({"a@example.com", "b@example.com", "c@example.com"}).size(), 3u);

  const auto requests = server_.EntityInfoRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(Emails(requests[0]), UnorderedElementsAre("a@example.com", "b@example.com"));
  EXPECT_THAT(Emails(requests[1]), ElementsAre("c@example.com"));
  for (const auto& request : requests) {
    // Checked on both requests, so a later, partial request is authenticated just like the first.
    EXPECT_EQ(request.auth_token().type(), raradiver::v1::SigchainToken::JAK);
    EXPECT_EQ(request.auth_token().token(), KeyServerTestEnv::kAccessToken);
  }
}

TEST_F(SigchainEmailKeyFinderTest, AnAnswerIsFreshForThreeHundredSecondsAndThenReplaced) {
  const std::string a = "a@example.com";
  server_.SetEntityInfo(a, Answer(a, EntityType::VIRTUAL_USER));
  Batch({a});

  // The limit is inclusive: at an age of exactly 300 seconds the answer still comes from the
  // cache, and the request count stays at one.
  Advance(std::chrono::seconds(300));
  EXPECT_EQ(Batch({a}).at(Addr(a)).get_result().at(0).get_entity_type(), EntityType::VIRTUAL_USER);
  EXPECT_EQ(KeyServerRequests(), 1u);

  // A second later the answer is fetched again, and the new one is kept.
  server_.SetEntityInfo(a, Answer(a, EntityType::PLAINTEXT_GROUP));
  // The age is now 301 seconds. The server's answer was changed just before, so the new type shows
  // that the fetched answer is used and not merely requested.
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(Batch({a}).at(Addr(a)).get_result().at(0).get_entity_type(),
            EntityType::PLAINTEXT_GROUP);
  EXPECT_EQ(KeyServerRequests(), 2u);
  // The second fetch must restart the period. This is 600 seconds after the first fetch but 299
  // after the second; with the old stamp kept, a third request would go out here.
  Advance(std::chrono::seconds(299));
  EXPECT_EQ(Batch({a}).at(Addr(a)).get_result().at(0).get_entity_type(),
            EntityType::PLAINTEXT_GROUP);
  EXPECT_EQ(KeyServerRequests(), 2u);

  // A clock set back makes the stamp lie in the future: still fresh.
  tc_.clock.Set(testing::ManualClock::kDefaultStart - 3600LL * 1000000000LL);
  // The age is now negative. Arithmetic without a sign would turn it into a huge age and fetch
  // again, so the unchanged count of two pins that a negative age counts as fresh.
  Batch({a});
  EXPECT_EQ(KeyServerRequests(), 2u);
}

// A step of the civil clock (a time server's correction) moves no answer's
// freshness: set back an hour, a stale answer would be served that hour
// longer; set forward, a fresh one would be fetched again at once.
class SigchainEmailKeyFinderCivilStepTest : public SigchainEmailKeyFinderTest,
                                            public ::testing::WithParamInterface<int> {};

// Fetches once, steps the wall clock, then checks both sides of the 300-second limit. Take a step
// of one hour: an age read from the civil clock would be 3900 seconds instead of 300 after a
// forward step, failing the first check, and -3299 instead of 301 after a backward one, failing
// the second.
TEST_P(SigchainEmailKeyFinderCivilStepTest, AStepOfTheCivilClockMovesNoAnswersFreshness) {
  const std::string a = "a@example.com";
  server_.SetEntityInfo(a, Answer(a, EntityType::VIRTUAL_USER));
  Batch({a});
  // The step has to come after the first lookup: before it, the answer would be stamped with the
  // stepped time and the step would cancel out.
  tc_.clock.StepCivilTime(std::chrono::hours(GetParam()));
  Advance(std::chrono::seconds(300));
  Batch({a});
  EXPECT_EQ(KeyServerRequests(), 1u) << "the step aged the answer";
  Advance(std::chrono::seconds(1));
  Batch({a});
  EXPECT_EQ(KeyServerRequests(), 2u) << "the step kept a stale answer";
}

// Runs the test once for each step the support code supplies, with the step's own name in the test
// name so that a failure tells its direction.
INSTANTIATE_TEST_SUITE_P(BackOrForward, SigchainEmailKeyFinderCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

// An error and a good answer share one response. The second batch then shows what was kept: the
// good address comes from the cache, the failed one is asked for again without waiting for any
// period to end.
TEST_F(SigchainEmailKeyFinderTest, AKeyServerErrorStaysWithItsAddressAndIsNotCached) {
  const std::string bad = "bad@example.com";
  const std::string ok = "ok@example.com";
  server_.SetEntityInfo(bad, ServerError(99, "no such thing"));
  server_.SetEntityInfo(ok, Answer(ok, EntityType::VIRTUAL_USER));

  const auto first = Batch({bad, ok});
  // The expectation comes from the same conversion the client code offers, not from a literal,
  // because the code changes on the way: the table of answer types below shows the server's 99
  // arriving as code 1.
  const ErrorDesc expected =
      APICodeToErrorDesc(static_cast<RaradiverErrorCode>(99), "no such thing");
  ASSERT_FALSE(first.at(Addr(bad)).is_result());
  EXPECT_EQ(first.at(Addr(bad)).get_error().get_error_code(), expected.get_error_code());
  EXPECT_EQ(first.at(Addr(bad)).get_error().get_error_msg(), expected.get_error_msg());
  EXPECT_TRUE(first.at(Addr(ok)).is_result());

  Batch({bad, ok});
  const auto requests = server_.EntityInfoRequests();
  ASSERT_EQ(requests.size(), 2u);
  // Just the failed address. Caching the error would leave no second request at all, and dropping
  // the whole batch on one error would list both addresses.
  EXPECT_THAT(Emails(requests[1]), ElementsAre(bad));
}

// An empty request returns before the loader is called. That differs from a batch in which no
// address needs a user: there the loader is called once with an empty map.
TEST_F(SigchainEmailKeyFinderTest, AnEmptyRequestAsksNobody) {
  EXPECT_TRUE(Batch({}).empty());
  EXPECT_EQ(KeyServerRequests(), 0u);
  EXPECT_TRUE(loader_->Batches().empty());
}

// The refusal concerns the call as a whole, so it is thrown to the caller and not stored as an
// error for the address. The answer set up here rules out a missing answer as the cause.
TEST_F(SigchainEmailKeyFinderTest, TheKeyServerClientsRefusalOnTheMainThreadReachesTheCaller) {
  const std::string a = "a@example.com";
  server_.SetEntityInfo(a, Answer(a, EntityType::VIRTUAL_USER));
  const auto main = Context::NewMainThreadContext(Context::JB_JXMAIL);
  EXPECT_THAT(
      [&] {
        finder_.GetEntityFromEmailBatch(main, {{Addr(a), KeyFindOptions()}});
      },
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("must be called from a worker thread")));
  EXPECT_EQ(KeyServerRequests(), 0u);
}

// ---- What each kind of answer becomes ----

TEST_F(SigchainEmailKeyFinderTest, EachAnswerTypeGivesItsOutcomeWithoutDisturbingTheOthers) {
  // One row of the table. When `entity` is set the row expects a single entity of that type and
  // `code` and `message` go unread; otherwise it expects an error with both.
  struct Case {
    std::string address;
    raradiver::v1::EntityInfoBatchResult answer;
    // An entity of this type, or an error of this code and message.
    std::optional<EntityType> entity;
    int code = 0;
    std::string message = {};
  };
  // The finder's wording for a type it knows by name but does not accept from the key server.
  const auto unexpected = [](const std::string& name) {
    return "GetEntityFromEmailBatch: unexpected entity type " + name + " returned in user info";
  };
  // Starts as an answer that alone would give a virtual user, then receives an error. The row
  // expects the error, so the finder has to look for one before it uses the response.
  raradiver::v1::EntityInfoBatchResult both = Answer("both@example.com", EntityType::VIRTUAL_USER);
  *both.mutable_error() = ServerError(99, "error wins").error();
  // The outcomes fall into groups. UNKNOWN, the bare number 9 and EXTERNAL mean that no internal
  // entity exists, code 10001. Four named types are unexpected and give code 1. An end-to-end user
  // without uid becomes a preprovisioned one. Delegates refuse the address whether or not it has a
  // uid. An answer with neither response nor error is an error too. All rows travel in one batch,
  // so a row that upset another would show.
  std::vector<Case> cases = {
      {"unknown@example.com",
       Answer("unknown@example.com", EntityType::UNKNOWN),
       {},
       10001,
       "no internal entity exists for: unknown@example.com"},
      {"beyond@example.com",
       Answer("beyond@example.com", static_cast<EntityType>(9)),
       {},
       10001,
       "no internal entity exists for: beyond@example.com"},
      {"external@example.com",
       Answer("external@example.com", EntityType::EXTERNAL),
       {},
       10001,
       "no internal entity exists for: external@example.com"},
      {"group@example.com",
       Answer("group@example.com", EntityType::E2E_GROUP),
       {},
       1,
       unexpected("E2E_GROUP")},
      {"csms@example.com", Answer("csms@example.com", EntityType::CSMS), {}, 1, unexpected("CSMS")},
      {"dh@example.com",
       Answer("dh@example.com", EntityType::SERVER_DH),
       {},
       1,
       unexpected("SERVER_DH")},
      {"pre@example.com",
       Answer("pre@example.com", EntityType::PREPROVISION_USER),
       {},
       1,
       unexpected("PREPROVISION_USER")},
      {"plain@example.com", Answer("plain@example.com", EntityType::PLAINTEXT_GROUP),
       EntityType::PLAINTEXT_GROUP},
      {"virtual@example.com", Answer("virtual@example.com", EntityType::VIRTUAL_USER),
       EntityType::VIRTUAL_USER},
      {"new@example.com", Answer("new@example.com", EntityType::E2E_USER),
       EntityType::PREPROVISION_USER},
      {"delegating@example.com",
       Answer("delegating@example.com", EntityType::E2E_USER, "dee", 1),
       {},
       1,
       "load_user_and_delegates_helper: email delegates are disabled"},
      {"vdelegating@example.com",
       Answer("vdelegating@example.com", EntityType::VIRTUAL_USER, "", 2),
       {},
       1,
       "load_user_and_delegates_helper: email delegates are disabled"},
      {"empty@example.com",
       raradiver::v1::EntityInfoBatchResult(),
       {},
       1,
       "empty info response for entry"},
      {"both@example.com", both, {}, 1, "error wins"},
  };
  std::vector<std::string> addresses;
  for (const Case& c : cases) {
    server_.SetEntityInfo(c.address, c.answer);
    addresses.push_back(c.address);
  }
  // No answer is registered for this address. It ends up absent from the result, not present with
  // an error, so a caller of the batch must test for it before using at().
  addresses.push_back("left-out@example.com");

  const auto result = Batch(addresses);
  EXPECT_EQ(result.size(), cases.size());
  EXPECT_EQ(result.count(Addr("left-out@example.com")), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto& outcome = result.at(Addr(c.address));
    if (c.entity) {
      ASSERT_TRUE(outcome.is_result()) << outcome.get_error().get_error_msg();
      ASSERT_EQ(outcome.get_result().size(), 1u);
      const EmailEntity& entity = outcome.get_result()[0];
      EXPECT_EQ(entity.get_entity_type(), *c.entity);
      EXPECT_EQ(entity.get_email_address(), Addr(c.address));
      // A preprovisioned user and a plaintext group do carry an encryption key although no chain
      // was loaded for them; the finder makes it, as the next test shows. Of the types in this
      // table only a virtual user has none.
      EXPECT_EQ(entity.has_encryption_key(), *c.entity != EntityType::VIRTUAL_USER);
    } else {
      ASSERT_FALSE(outcome.is_result());
      EXPECT_EQ(outcome.get_error().get_error_code(), c.code);
      // Matches a part of the text, since the finder may put more around the message; the code
      // above is compared exactly.
      EXPECT_THAT(outcome.get_error().get_error_msg(), HasSubstr(c.message));
    }
  }
  // Only a user with a uid and no delegates is ever loaded: none here.
  ASSERT_EQ(loader_->Batches().size(), 1u);
  // The call is still made, with an empty map. Moving this check inside the loader's stub would
  // miss it, because the stub sees nothing wrong with an empty batch.
  EXPECT_TRUE(loader_->Batches()[0].empty());
}

// No time passes between the two lookups, so both use the same cached answer and the difference
// can come only from the finder. A caller that must encrypt and later refer to the same key has to
// keep the entity, because asking again yields another key.
TEST_F(SigchainEmailKeyFinderTest, OneTimeKeysComeFromANewSeedEachLookup) {
  for (const auto& [address, type] :
       {std::pair{"new@example.com", EntityType::E2E_USER},
        std::pair{"plain@example.com", EntityType::PLAINTEXT_GROUP}}) {
    SCOPED_TRACE(address);
    server_.SetEntityInfo(address, Answer(address, type));
    const EmailEntity first = finder_.GetEntityFromEmail(ctx_, Addr(address), {}).at(0);
    const EmailEntity second = finder_.GetEntityFromEmail(ctx_, Addr(address), {}).at(0);
    EXPECT_NE(first.get_latest_encryption_key().get_public_key(),
              second.get_latest_encryption_key().get_public_key());
  }
}

// The uid in the key server's answer is what selects the user to load. The entity takes its id
// from the user, "bob", and not from the address.
TEST_F(SigchainEmailKeyFinderTest, ALoadedUserBecomesItsEntity) {
  server_.SetEntityInfo(kBob, Answer(kBob, EntityType::E2E_USER, "bob"));
  loader_->SetBatchAnswer(UserID("bob"), LoadOutcome(MakeUser(tc_.gctx, "bob", kBob, false)));

  const std::vector<EmailEntity> entities = finder_.GetEntityFromEmail(ctx_, Addr(kBob), {});
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].get_entity_type(), EntityType::E2E_USER);
  EXPECT_EQ(entities[0].get_entity_id().id(), "bob");
  EXPECT_EQ(entities[0].get_email_address(), Addr(kBob));
}

// The rows show that the kind of the error counts as well as its code. UserHasNoSigchain says the
// same thing in its name and yet stays an error, as does a sigchain server error with code 20.
// Treating more failures as "not yet provisioned" would replace a real failure with an entity
// holding a freshly made key.
TEST_F(SigchainEmailKeyFinderTest, OnlyHttpAndSigchainServerErrorsWithCode35MeanNotYetProvisioned) {
  struct Case {
    std::string name;
    ErrorDesc failure;
    bool preprovisioned;
  };
  const std::vector<Case> cases = {
      {"sigchain server",
       SigchainServerError(RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN, "no chain").ToErrorDesc(),
       true},
      {"http response",
       HTTPResponseException(404, RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN, "no chain")
           .ToErrorDesc(),
       true},
      {"user has no sigchain", UserHasNoSigchain(UserID("bob")).ToErrorDesc(), false},
      {"other code", SigchainServerError(static_cast<RaradiverErrorCode>(20), "bad").ToErrorDesc(),
       false},
      {"standard exception",
       ExceptionToErrorDesc("load", std::make_exception_ptr(std::runtime_error("broken"))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, taken from its position in the vector, gives bob-0 to bob-4. A new address
    // per row keeps the answer cache out of the test, while the shared uid lets each row replace
    // the loader's outcome.
    const std::string address = "bob-" + std::to_string(&c - cases.data()) + "@example.com";
    server_.SetEntityInfo(address, Answer(address, EntityType::E2E_USER, "bob"));
    loader_->SetBatchAnswer(UserID("bob"), LoadOutcome(c.failure));
    const auto outcome = Batch({address}).at(Addr(address));
    if (c.preprovisioned) {
      ASSERT_TRUE(outcome.is_result());
      EXPECT_EQ(outcome.get_result().at(0).get_entity_type(), EntityType::PREPROVISION_USER);
      // There is no chain behind a preprovisioned user, hence sequence number zero; a user loaded
      // from a chain has a link to count.
      EXPECT_EQ(outcome.get_result().at(0).get_seqno(), 0u);
    } else {
      ASSERT_FALSE(outcome.is_result());
      // Any other load failure reaches the caller with its code and message unchanged, under the
      // address that caused it.
      EXPECT_EQ(outcome.get_error().get_error_code(), c.failure.get_error_code());
      EXPECT_EQ(outcome.get_error().get_error_msg(), c.failure.get_error_msg());
    }
  }
}

TEST_F(SigchainEmailKeyFinderTest, AUserWithNoLoadOutcomeIsThatAddressesError) {
  server_.SetEntityInfo(kBob, Answer(kBob, EntityType::E2E_USER, "bob"));
  // The loader answers this batch with an empty map, although it was asked for bob.
  loader_->QueueBatch({});
  const auto outcome = Batch({kBob}).at(Addr(kBob));
  ASSERT_FALSE(outcome.is_result());
  // The failed map lookup is caught and becomes this address's error behind the finder's prefix.
  // The part after the prefix is libc++'s own text for a missing key, so the expectation is tied
  // to that library.
  EXPECT_EQ(outcome.get_error().get_error_msg(),
            "error during error getting entity from user: unordered_map::at: key not found");
}

// The loader's batch is keyed by user, so two addresses of bob collapse into one entry and one
// load serves both results. The access tokens differ to reveal which address the load was made
// for.
TEST_F(SigchainEmailKeyFinderTest, TwoAddressesOfOneUserLoadItOnceUnderOneAddressesArgument) {
  const std::string work = "bob@work.example";
  server_.SetEntityInfo(kBob, Answer(kBob, EntityType::E2E_USER, "bob"));
  server_.SetEntityInfo(work, Answer(work, EntityType::E2E_USER, "bob"));
  loader_->SetBatchAnswer(UserID("bob"), LoadOutcome(MakeUser(tc_.gctx, "bob", kBob, false)));

  IEmailKeyFinder::BatchRequest request{
      {Addr(kBob), KeyFindOptions().SetAccessToken("token-home")},
      {Addr(work), KeyFindOptions().SetAccessToken("token-work")}};
  const auto result = finder_.GetEntityFromEmailBatch(ctx_, request);
  EXPECT_TRUE(result.at(Addr(kBob)).is_result());
  EXPECT_TRUE(result.at(Addr(work)).is_result());

  const auto batches = loader_->Batches();
  ASSERT_EQ(batches.size(), 1u);
  // One entry for two addresses. Two loads of the same user would cost twice and could return
  // different states of one chain.
  ASSERT_EQ(batches[0].size(), 1u);
  // The argument is one address's whole: its address with its token.
  const LoadUserArg& arg = batches[0].at(UserID("bob"));
  const std::string token = arg.GetSigchainToken().token();
  EXPECT_EQ(token, arg.GetEmailToVerify() == Addr(kBob) ? "token-home" : "token-work");
}

// Both addresses name bob, but only the work address has a delegate. When his load fails for want
// of a chain, the finder turns that failure into a preprovisioned entity for the home address;
// doing so for all of bob's addresses would overwrite the refusal already recorded for the other.
TEST_F(SigchainEmailKeyFinderTest, AnAddressRefusedForDelegatesStaysRefusedWhenItsUserHasNoChain) {
  const std::string work = "bob@work.example";
  server_.SetEntityInfo(kBob, Answer(kBob, EntityType::E2E_USER, "bob"));
  server_.SetEntityInfo(work, Answer(work, EntityType::E2E_USER, "bob", 1));
  loader_->SetBatchAnswer(
      UserID("bob"),
      LoadOutcome(
          SigchainServerError(RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN, "x").ToErrorDesc()));
  const auto result = Batch({kBob, work});
  EXPECT_EQ(result.at(Addr(kBob)).get_result().at(0).get_entity_type(),
            EntityType::PREPROVISION_USER);
  ASSERT_FALSE(result.at(Addr(work)).is_result());
  EXPECT_THAT(result.at(Addr(work)).get_error().get_error_msg(),
              HasSubstr("email delegates are disabled"));
}

// An address whose e-mail chain this device verified, at bob's: the key
// server's answers that no user's chain holds it (no user, an address
// without identity, a user without chain) and the links of the address's
// chain past bob's verified record, as the server serves them beside them.
class NoHolderOfAVerifiedAddressTest : public SigchainEmailKeyFinderTest {
 protected:
  // Uses `held_` although it is declared last: default member initializers have run by the time
  // the body does. Every test of this class thus starts with bob's record and the stored tail
  // agreeing on the end of the chain.
  NoHolderOfAVerifiedAddressTest() {
    StoreBobsRecordAt(held_);
    server_.SetEntityInfo(kUnknown, Answer(kUnknown, EntityType::E2E_USER));
    loader_->SetBatchAnswer(
        UserID("bob"),
        LoadOutcome(
            SigchainServerError(RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN, "x").ToErrorDesc()));
  }

  // Bob's verified record, attaching his address's chain as `chain` ends,
  // and the chain's tail; the record as `uid`'s when another is named (one
  // that is not bob's verified record).
  void StoreBobsRecordAt(const std::vector<testing::ForgedLink>& chain,
                         const std::string& uid = "bob") {
    // The forged links go through consume_email_chain, so the stored e-mail state is what
    // consuming them gives and not one assembled by hand.
    google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric> links;
    for (const testing::ForgedLink& link : chain) *links.Add() = link.link;
    LabelingLogger log(tc_.gctx.GetLog(), "test");
    const email_sigchain::State verified =
        consume_email_chain(ctx_, &tc_.gctx, log, nullptr, links, std::nullopt);
    // `uid` changes what the record says of itself, while the storage key below stays "bob". With
    // "eve" the two disagree, which makes the case in which no record of the holder can be used.
    client::UserChainState record = MakeUser(tc_.gctx, uid, kBob, false)->StateMessage();
    *record.mutable_other_chains()->mutable_email_chain() = verified.GetState();
    const SigchainStorage storage(&tc_.gctx);
    storage.StoreUser(ctx_, UserID("bob"), user_sigchain::State(record),
                      SigchainStorage::Replacing::kUnread);
    // Sets the tail to the end of this same chain. A test that wants a different tail has to store
    // it after this call.
    StoreTailAt(chain);
  }

  // The tail is the hash of the last link, kept by chain type and address without naming an owner.
  // The chain must have at least one link.
  void StoreTailAt(const std::vector<testing::ForgedLink>& chain) {
    raradiver::v1::LinkHash tail;
    tail.set_hash(chain.back().link_hash);
    SigchainStorage(&tc_.gctx).StoreTail(ctx_, ChainType::EMAIL, kBob, tail);
  }

  // Replaces whatever was served before. An empty list means that the server offers nothing beyond
  // the record, so the chain is judged as it stands there.
  void ServeEmailLinks(const std::vector<testing::ForgedLink>& links) {
    raradiver::v1::GetSigchainResponse response;
    for (const testing::ForgedLink& link : links) *response.add_email_chain() = link.link;
    server_.Chains().get_sigchain.SetResponse(response);
  }

  // A key-server answer together with what bob's address becomes if the finder accepts it. Tests
  // that expect a refusal ignore `taken_as`.
  struct Answered {
    std::string name;
    raradiver::v1::EntityInfoBatchResult answer;
    EntityType taken_as;
  };
  // Three forms of the same claim. The first two are settled by the answer itself; the third names
  // bob and is settled when his load fails with the outcome set in the constructor.
  static std::vector<Answered> NoHolderAnswers() {
    return {
        {"no user", Answer(kBob, EntityType::E2E_USER), EntityType::PREPROVISION_USER},
        {"no identity", Answer(kBob, EntityType::VIRTUAL_USER), EntityType::VIRTUAL_USER},
        {"a user without chain", Answer(kBob, EntityType::E2E_USER, "bob"),
         EntityType::PREPROVISION_USER},
    };
  }

  // Each answer in turn, past the answer cache; an address never verified
  // here beside it is a user to come.
  template <typename Expect>
  void ForEachAnswer(const Expect& expect) {
    for (const Answered& a : NoHolderAnswers()) {
      SCOPED_TRACE(a.name);
      server_.SetEntityInfo(kBob, a.answer);
      // One second past the 300 an answer stays fresh. Without it the second and third forms would
      // be answered from the cache of the first.
      Advance(std::chrono::seconds(301));
      const auto result = Batch({kBob, kUnknown});
      // Asked for in the same batch as bob's address, to show that a refusal there neither spreads
      // to its neighbor nor fails the call.
      EXPECT_EQ(result.at(Addr(kUnknown)).get_result().at(0).get_entity_type(),
                EntityType::PREPROVISION_USER);
      expect(result.at(Addr(kBob)), a);
    }
  }

  static constexpr const char* kUnknown = "carol@example.com";
  // Bob's address, held by bob: the chain this device verified.
  const std::vector<testing::ForgedLink> held_ = testing::ForgeEmailChain(kBob, "bob");
};

// A chain that does not show the address released denies nothing the
// answer needs, and mail to it would go to a key the server made up, or in
// the clear: refused. A bare refusal would block an address its user left:
// see the row below.
TEST_F(NoHolderOfAVerifiedAddressTest, AnAnswerThatNoChainHoldsAVerifiedAddressIsRefused) {
  // The held chain with one more link that releases the address. Its end serves below as a tail
  // that lies beyond the record.
  std::vector<testing::ForgedLink> released = held_;
  released.push_back(testing::ForgeEmailRelease(held_, true));
  const std::vector<testing::ForgedLink> elsewhere =
      testing::ForgeEmailChain("eve@example.com", "eve");
  // Each row combines a record, a stored tail and the links the server offers. In "below its
  // floor" the record ends at the held chain and the server adds nothing, while the stored tail is
  // one link further on, so the chain shown is shorter than one already seen. In "the owner
  // hidden" a release link is served, but in the form that hides the owner, which does not count
  // as showing the address released.
  const struct {
    std::string name;
    // Bob's record, whose it is, then the tail stored for the chain
    // (another member's load may have moved it past the record).
    std::vector<testing::ForgedLink> record;
    std::string record_of;
    std::vector<testing::ForgedLink> floor;
    std::vector<testing::ForgedLink> served;
    std::string refusal;
  } chains[] = {
      {"still held", held_, "bob", held_, {}, "still names a holder"},
      {"the owner hidden", held_, "bob", held_, {testing::ForgeEmailRelease(held_, false)},
       "still names a holder, or hides it"},
      {"below its floor", held_, "bob", released, {}, "Stored tail: "},
      {"another address's links", held_, "bob", held_, {elsewhere.back()}, ""},
      {"no record of its holder reads", held_, "eve", held_, {}, "no verified record"},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    StoreBobsRecordAt(chain.record, chain.record_of);
    // Must follow the line above, which also stores a tail at the end of the record. In the other
    // order the row's own tail would be overwritten and "below its floor" would turn into "still
    // held".
    StoreTailAt(chain.floor);
    ServeEmailLinks(chain.served);
    ForEachAnswer([&](const auto& outcome, const Answered&) {
      ASSERT_FALSE(outcome.is_result());
      EXPECT_THAT(outcome.get_error().get_error_msg(), HasSubstr(chain.refusal));
    });
  }
}

// The record and tail are the constructor's; the one difference from the refused rows is a release
// link that can be read. Each answer is then taken just as it would be for an address with no
// history here.
TEST_F(NoHolderOfAVerifiedAddressTest, AnAnswerThatNoChainHoldsAnAddressItsChainShowsReleasedIsTaken) {
  ServeEmailLinks({testing::ForgeEmailRelease(held_, true)});
  ForEachAnswer([](const auto& outcome, const Answered& a) {
    ASSERT_TRUE(outcome.is_result()) << outcome.get_error().get_error_msg();
    EXPECT_EQ(outcome.get_result().at(0).get_entity_type(), a.taken_as);
  });
  // Asked as a load of bob that wants the e-mail chain asks, past his
  // record, under the token his load carries.
  const auto fetches = server_.Chains().get_sigchain.Received();
  // One fetch per answer. An accepted release does not spare the next lookup from asking for the
  // chain again.
  ASSERT_EQ(fetches.size(), NoHolderAnswers().size());
  const auto& args = fetches.back().chain_args();
  ASSERT_EQ(args.size(), 2);
  EXPECT_EQ(args[0].chain_type().enum_value(), static_cast<int64_t>(ChainType::USER));
  EXPECT_EQ(args[0].chain_iden(), "bob");
  // The lower bound is the last link already verified, not the first one wanted: bob's user chain
  // from MakeUser ends at 1.
  EXPECT_EQ(args[0].low().seqno(), 1u);
  EXPECT_EQ(args[1].chain_type().enum_value(), static_cast<int64_t>(ChainType::EMAIL));
  EXPECT_EQ(args[1].chain_iden(), kBob);
  // The same rule for the e-mail chain: its bound is the length of the chain in the record, so the
  // server has to send only what comes after.
  EXPECT_EQ(args[1].low().seqno(), held_.size());
  EXPECT_EQ(fetches.back().sigchain_token().type(),
            raradiver::v1::SigchainToken::EMAIL_SENDER_TOKEN);
}

// Over a fingerprint the user verified behind the address, the answer is
// taken and the chain not asked: the e-mail object weighs it as a change of
// that fingerprint, which holds the mail until she acknowledges it.
TEST_F(NoHolderOfAVerifiedAddressTest, AnAddressWhoseFingerprintTheUserVerifiedIsNotHeldToItsChain) {
  // The single difference from the "still held" case: bob's record and tail still name him as
  // holder, which by themselves would lead to a refusal.
  verified_addresses_.CreateVerifiedEmailRecord(ctx_, kBob, "bob's entity");
  ForEachAnswer([](const auto& outcome, const Answered& a) {
    ASSERT_TRUE(outcome.is_result()) << outcome.get_error().get_error_msg();
    EXPECT_EQ(outcome.get_result().at(0).get_entity_type(), a.taken_as);
  });
  // Not even a request is made. The fingerprint is thus looked up before the chain, and an
  // unreachable chain could not block this address.
  EXPECT_TRUE(server_.Chains().get_sigchain.Received().empty());
}

TEST_F(SigchainEmailKeyFinderTest, ARecipientTokenIsSentAndOtherUsersGetTheSenderAddressInstead) {
  // One row per pairing of user and access token. For bob without a token, the looked-up address
  // itself is sent as a sender token. For alice, the signed-in user, the type stays that of a
  // recipient token even when the token is empty.
  struct Case {
    std::string uid;
    std::string address;
    std::string access_token;
    raradiver::v1::SigchainToken::TokenType type;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"bob", kBob, "", raradiver::v1::SigchainToken::EMAIL_SENDER_TOKEN, kBob},
      {"bob", kBob, "recipient-token", raradiver::v1::SigchainToken::EMAIL_RECIPIENT_TOKEN,
       "recipient-token"},
      {"alice", kSelf, "", raradiver::v1::SigchainToken::EMAIL_RECIPIENT_TOKEN, ""},
      {"alice", kSelf, "own-token", raradiver::v1::SigchainToken::EMAIL_RECIPIENT_TOKEN,
       "own-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + " " + c.access_token);
    server_.SetEntityInfo(c.address, Answer(c.address, EntityType::E2E_USER, c.uid));
    Advance(std::chrono::seconds(301));
    Batch({c.address}, KeyFindOptions().SetAccessToken(c.access_token));
    // The most recent load is the one this row caused. The batch's result is ignored, because the
    // test concerns what the loader was asked and not what it returned.
    const LoadUserArg arg = loader_->Batches().back().at(UserID(c.uid));
    EXPECT_EQ(arg.GetSigchainToken().type(), c.type);
    EXPECT_EQ(arg.GetSigchainToken().token(), c.token);
    EXPECT_EQ(arg.GetEmailToVerify(), Addr(c.address));
  }
}

TEST_F(SigchainEmailKeyFinderTest, AnAnswerAboutAnAddressNotAskedForFailsTheWholeBatch) {
  server_.SetEntityInfo("alias@example.com", Answer(kBob, EntityType::E2E_USER, "bob"));
  server_.SetEntityInfo("a@example.com", Answer("a@example.com", EntityType::VIRTUAL_USER));
  EXPECT_THROW(Batch({"alias@example.com", "a@example.com"}), std::out_of_range);
}

// ---- One address ----

TEST_F(SigchainEmailKeyFinderTest, GetEntityFromEmailThrowsTheAddressesOutcome) {
  server_.SetEntityInfo("external@example.com",
                        Answer("external@example.com", EntityType::EXTERNAL));
  // Code 35 given directly by the key server stays an error. It stands for a user yet to be
  // provisioned only when it comes from loading the user.
  server_.SetEntityInfo("nochain@example.com", ServerError(35, "no chain"));

  // The batch leaves this address out without a word; the single-address call has to turn that
  // into an error of its own, or the caller would get nothing to act on.
  EXPECT_THAT([&] { finder_.GetEntityFromEmail(ctx_, Addr("left-out@example.com"), {}); },
              ThrowsInternalError<ClientException>(
                  1, 0,
                  "GetEntityFromEmail: could not find address: left-out@example.com in "
                  "GetEntityFromEmailBatch result"));
  // The stored error is rebuilt as an exception of its proper type, so callers can tell an outside
  // address from a failed lookup by catching it.
  EXPECT_THAT([&] { finder_.GetEntityFromEmail(ctx_, Addr("external@example.com"), {}); },
              ThrowsInternalError<InternalEntityDoesNotExist>(
                  10001, 26, HasSubstr("no internal entity exists for: external@example.com")));
  // The server's 35 arrives with error code 2, whereas its 20 arrives with code 1 in the test of
  // refused addresses below: both become a SigchainServerError, but the conversion tells them
  // apart.
  EXPECT_THAT([&] { finder_.GetEntityFromEmail(ctx_, Addr("nochain@example.com"), {}); },
              ThrowsInternalError<SigchainServerError>(2, 19, HasSubstr("no chain")));
}

TEST_F(SigchainEmailKeyFinderTest, TheOwnEntityWithSecretsNeedsAReadInbox) {
  server_.SetEntityInfo(kSelf, Answer(kSelf, EntityType::E2E_USER, "alice"));
  loader_->SetBatchAnswer(UserID("alice"), LoadOutcome(MakeUser(tc_.gctx, "alice", kSelf, true)));

  const auto own = finder_.GetEntityWithSecretsFromEmail(ctx_, Addr(kSelf), {});
  EXPECT_EQ(own.first.get_email_address(), Addr(kSelf));
  EXPECT_EQ(own.first.get_seeds().size(), 1u);
  EXPECT_TRUE(own.second.empty());

  // An entry for sequence number 1, the one link alice's chain has. Nothing else changes between
  // the two lookups, so the refusal comes from the inbox alone; the secrets are withheld although
  // the user loads as before.
  inbox_->inbox.add_identity_change_inbox()->mutable_seqno()->set_seqno(1);
  EXPECT_THAT(
      [&] { finder_.GetEntityWithSecretsFromEmail(ctx_, Addr(kSelf), {}); },
      ThrowsInternalError<KeyAccessError>(
          50005, 25, "unable to fetch alice@example.com, approval flow must be completed."));
}

// Red team: the inbox cannot be read, or its stored record is left
// damaged while a review is owed. The own secrets stay back, never handed
// out as though nothing were owed, until a review of the chain as it now
// is.
TEST_F(SigchainEmailKeyFinderTest, AnUnreadableInboxKeepsTheOwnSecretsBackUntilAReview) {
  server_.SetEntityInfo(kSelf, Answer(kSelf, EntityType::E2E_USER, "alice"));
  // Kept in a variable because its sequence number is used three times: for the item that is owed,
  // for the highest number seen and for the dismissal that settles it.
  const std::shared_ptr<const User> self = MakeUser(tc_.gctx, "alice", kSelf, true);
  loader_->SetBatchAnswer(UserID("alice"), LoadOutcome(self));
  const auto fetch = [&] { finder_.GetEntityWithSecretsFromEmail(ctx_, Addr(kSelf), {}); };
  const auto held_back = ThrowsInternalError<KeyAccessError>(
      50005, 25, "unable to fetch alice@example.com, approval flow must be completed.");

  // The failure may surface as any standard exception; what matters is that no entity comes back.
  inbox_->on_read = [](client::SigchainInbox&) { throw std::runtime_error("inbox unreadable"); };
  EXPECT_THROW(fetch(), std::exception);
  inbox_->on_read = nullptr;
  // With reading restored and nothing owed the secrets are available again, so a failed read
  // leaves no lasting block.
  EXPECT_NO_THROW(fetch());

  // A well-formed record that owes a review of the chain's current link. Its serialized bytes are
  // the starting point for the damaged versions.
  client::SigchainInbox owing;
  client::SigchainInboxItem& item = *owing.add_identity_change_inbox();
  item.mutable_seqno()->set_seqno(self->GetSeqno());
  item.set_item_type(client::SigchainInboxItem::REVIEWNEEDED);
  owing.mutable_max_seqno_seen()->set_seqno(self->GetSeqno());
  tc_.OpenDatabaseInMemory();
  for (const std::string& damaged : testing::DamagedInboxRecords(owing.SerializeAsString())) {
    SCOPED_TRACE(std::to_string(damaged.size()) + " bytes");
    client::SigchainInbox parsed;
    // A precondition of the loop: bytes that still parsed would be read as an ordinary record, and
    // the pass would not test damage at all.
    ASSERT_FALSE(parsed.ParseFromString(damaged)) << "still a record";
    testing::WriteInboxRecord(&tc_.gctx, ctx_, damaged);
    // A run of the library that starts over the damaged record.
    tc_.gctx.setSigchainInbox(std::make_unique<LocalSigchainInbox>(&tc_.gctx));
    // Taken after the new inbox is installed, since the context now holds a different object.
    // Starting with a new one in each pass also keeps anything remembered in memory from standing
    // in for the damaged record.
    SigchainInbox& inbox = *tc_.gctx.GetSigchainInbox();
    EXPECT_THAT(fetch, held_back);
    // Flushing notifications is not a review, so the secrets must still be held back after it.
    inbox.FlushNotifications(ctx_, *self);
    EXPECT_THAT(fetch, held_back);
    // The dismissal names the chain's current sequence number. From this point the same lookup
    // succeeds, which shows that a damaged record can be recovered from and does not lock the user
    // out for good.
    inbox.Dismiss(ctx_, self->GetSeqno());
    EXPECT_NO_THROW(fetch());
  }
}

// Goes through the ways an address can fail to be the loaded signed-in user. Some end differently
// here than in GetEntityFromEmail, which would return an entity for bob, for the virtual user and
// for the two preprovisioned addresses.
TEST_F(SigchainEmailKeyFinderTest, GetEntityWithSecretsFromEmailRefusesAllButTheLoadedSelf) {
  server_.SetEntityInfo(kBob, Answer(kBob, EntityType::E2E_USER, "bob"));
  server_.SetEntityInfo("virtual@example.com",
                        Answer("virtual@example.com", EntityType::VIRTUAL_USER));
  server_.SetEntityInfo("new@example.com", Answer("new@example.com", EntityType::E2E_USER));
  server_.SetEntityInfo("nochain@example.com",
                        Answer("nochain@example.com", EntityType::E2E_USER, "carol"));
  server_.SetEntityInfo("failed@example.com", ServerError(20, "refused"));
  loader_->SetBatchAnswer(UserID("bob"), LoadOutcome(MakeUser(tc_.gctx, "bob", kBob, false)));
  loader_->SetBatchAnswer(
      UserID("carol"),
      LoadOutcome(
          SigchainServerError(RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN, "x").ToErrorDesc()));

  // The returned closure copies the address, because the parameter may refer to a temporary string
  // that is gone by the time the matcher makes the call.
  const auto secrets = [&](const std::string& address) {
    return [this, address] { finder_.GetEntityWithSecretsFromEmail(ctx_, Addr(address), {}); };
  };
  // The missing entry shows as the map's own exception, unlike GetEntityFromEmail, which words an
  // error of its own. The text is again libc++'s.
  EXPECT_THAT(secrets("left-out@example.com"),
              ::testing::Throws<std::out_of_range>(::testing::Property(
                  &std::out_of_range::what, ::testing::StrEq("unordered_map::at: key not found"))));
  EXPECT_THAT(secrets("failed@example.com"),
              ThrowsInternalError<SigchainServerError>(1, 19, HasSubstr("refused")));
  EXPECT_THAT(secrets("virtual@example.com"),
              ThrowsInternalError<ClientException>(
                  1, 0,
                  "GetEntityWithSecretsFromEmail: unhandled entity type VIRTUAL_USER returned in "
                  "user info for virtual@example.com"));
  // Rebuilt from its error record, which keeps no extended code.
  EXPECT_THAT(secrets(kBob), ThrowsInternalError<ClientException>(
                                 1, 117,
                                 "load_user_and_delegates_helper: programming error, uid "
                                 "mismatch for loading self"));
  // Two routes to the same refusal: an answer without a uid, and a uid whose load reports no
  // chain. Neither has secrets to give, so the entity with a freshly made key is not offered here.
  for (const char* preprovisioned : {"new@example.com", "nochain@example.com"}) {
    EXPECT_THAT(secrets(preprovisioned),
                ThrowsInternalError<InternalEntityDoesNotExist>(
                    10001, 26, std::string("no internal entity exists for: ") + preprovisioned));
  }
}

// Lookups arrive from several worker threads at once; the cache is shared,
// and no lookup holds the finder's lock while the key server's answer comes
// through the host.
using SigchainEmailKeyFinderThreadsTest = SigchainEmailKeyFinderTest;

TEST_F(SigchainEmailKeyFinderThreadsTest, ConcurrentLookupsShareTheCache) {
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.com";
    // All answers are registered before any thread starts, so the threads only read this part of
    // the server's data.
    server_.SetEntityInfo(address, Answer(address, EntityType::VIRTUAL_USER));
  }
  std::vector<std::thread> threads;
  // Sized up front: each thread adds to its own element and the vector does not grow, so the
  // counts need no lock. They are read after the joins.
  std::vector<std::size_t> found(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own worker context instead of sharing the fixture's.
      const std::shared_ptr<Context> ctx = env_.WorkerCtx();
      IEmailKeyFinder::BatchRequest request;
      for (int j = 0; j < kThreads; ++j) {
        // All threads ask for the same four addresses, each starting from a different one, to make
        // their lookups overlap in the cache.
        request.emplace(Addr("user" + std::to_string((i + j) % kThreads) + "@example.com"),
                        KeyFindOptions{});
      }
      for (int round = 0; round < 5; ++round) {
        found[i] += finder_.GetEntityFromEmailBatch(ctx, request).size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Five rounds of four addresses give 20 per thread. A lower count would mean that a lookup lost
  // an address to another thread's update.
  for (const std::size_t count : found) EXPECT_EQ(count, 5u * kThreads);
  // Lookups that meet before any answer came may each fetch an address;
  // every later round is served from the cache.
  std::size_t asked = 0;
  for (const auto& request : server_.EntityInfoRequests()) asked += Emails(request).size();
  // At least 4, since each address has to be fetched once. At most 16, when all four threads miss
  // all four addresses in their first round; without a shared cache it would be 80. The clock
  // stands still, so no answer grows stale in between.
  EXPECT_GE(asked, static_cast<std::size_t>(kThreads));
  EXPECT_LE(asked, static_cast<std::size_t>(kThreads * kThreads));
}

}  // namespace
}  // namespace jexobase::jxmail
