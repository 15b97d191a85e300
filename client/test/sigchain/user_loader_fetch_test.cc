/*
 * Checks which requests the user loader sends to the key server and which answers it accepts. A
 * test builds a load argument from the protobuf message, passes it to fetch, fetchBatch or
 * makeGetSigchainRequest, and compares the chains, token and meeting fields with what the fake
 * server recorded or the built request holds. A cached user changes where the chains start, and a
 * bad argument must throw before anything is sent. The recorded fetches add up within one
 * environment, so a test that counts them depends on the order of its calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/rpc_requests.pb.h"
#include "client/sigchains.pb.h"
#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/v1/user_links.pb.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/testable_user_loader.h"

namespace jexobase {
namespace {

namespace v1 = raradiver::v1;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FetchedChainArg;
using testing::KeyServerTestEnv;
using testing::SigchainFetch;
using testing::TestableUserLoader;
using testing::UserFetch;
using testing_util::ThrowsInternalError;

using Token = v1::SigchainToken;
// The environment's signed-in user; loading this uid is what makes a request one for the own user.
const std::string kSelf = KeyServerTestEnv::kUID;

// An identifier or low that is not given stays unset. The difference counts below: a single
// request leaves the fields out, while a batch writes them as "" and 0.
FetchedChainArg Arg(ChainType type, std::optional<std::string> iden = std::nullopt,
                    std::optional<uint64_t> low = std::nullopt) {
  return FetchedChainArg{type, std::move(iden), low};
}

// A request as it would come over IPC, so that every field can be set.
LoadUserArg Request(const std::string& uid,
                    const std::function<void(client::LoadUserArg&)>& edit = nullptr) {
  client::LoadUserArg message;
  // An empty uid leaves the field unset, as the case of an e-mail address without a user needs it.
  if (!uid.empty()) message.set_uid(uid);
  if (edit) edit(message);
  return LoadUserArg(message);
}

// Setting the text, even to "", still creates the token message, so a test can give a token that
// is present but empty.
void SetToken(client::LoadUserArg& message, Token::TokenType type, const std::string& text) {
  message.mutable_sigchain_access_token()->set_type(type);
  message.mutable_sigchain_access_token()->set_token(text);
}

// Gives each test its own server, database in memory and loader. The tests call the loader's inner
// steps directly and so get past its cache.
class UserLoaderFetchTest : public ::testing::Test {
 protected:
  UserLoaderFetchTest() {
    env_.gctx().setDB(nullptr, ":memory:");
    loader_ = std::make_unique<TestableUserLoader>(&env_.gctx());
  }

  // Another user at user seqno 5 whose account (seqno 7), ADN (seqno 3)
  // and e-mail (seqno 2) chains are held.
  std::shared_ptr<const User> CachedBob() {
    // The four chains have different sequence numbers and different identifiers, so a request that
    // mixes up two of them cannot pass. No membership chain is set, which is why that chain is
    // asked for bare even with this user.
    client::UserChainState chain;
    chain.mutable_user_id()->set_uid("bob");
    chain.mutable_chain_state()->mutable_seqno()->set_seqno(5);
    // The same address is given again for the e-mail chain below, as the domain is for the account
    // and ADN chains. Keep each pair equal when changing one.
    chain.add_historical_email_details()->mutable_email_details()->set_email("bob@example.org");
    auto user = std::make_shared<User>(&env_.gctx(), std::make_unique<user_sigchain::State>(chain));
    client::AccountChainState account;
    account.mutable_chain_state()->mutable_seqno()->set_seqno(7);
    account.mutable_account_id()->set_id("acct-1");
    account.add_historical_adn_details()->mutable_adn_details()->mutable_adn()->set_domain(
        "example.org");
    user->SetAccountChain(std::make_unique<account_sigchain::State>(account));
    client::ADNChainState adn;
    adn.mutable_chain_state()->mutable_seqno()->set_seqno(3);
    adn.mutable_adn()->set_domain("example.org");
    user->SetADNChain(std::make_unique<adn_sigchain::State>(adn));
    client::EmailChainState email;
    email.mutable_chain_state()->mutable_seqno()->set_seqno(2);
    email.mutable_email()->set_email("bob@example.org");
    user->SetEmailChain(std::make_unique<email_sigchain::State>(email));
    return user;
  }

  // Fetches once and returns the fetch as the server saw it.
  UserFetch FetchOnce(const LoadUserArg& arg, const std::shared_ptr<const User>& user = nullptr,
                      bool account_reload = false) {
    // The empty root is handed in by reference and must still be empty after the fetch.
    UserLoader::OptionalRoot root;
    loader_->fetch(ctx_, arg, user, account_reload, root);
    EXPECT_FALSE(root.has_value());
    const std::vector<SigchainFetch> fetches = env_.server().Fetches();
    // The server's list is never cleared here, so this helper works only for the first fetch of a
    // test. Later ones call fetch directly and look at the last entry.
    EXPECT_EQ(fetches.size(), 1u);
    EXPECT_FALSE(fetches.back().batch);
    EXPECT_EQ(fetches.back().users.size(), 1u);
    return fetches.back().users.at(0);
  }

  // A load context for `arg` holding a task on an entry of its own.
  UserLoader::LoadUserContext Context(const LoadUserArg& arg,
                                      const std::shared_ptr<User>& user = nullptr) {
    // The entry is made for this context alone, so 200 contexts can exist side by side without
    // touching the loader's own cache.
    return UserLoader::LoadUserContext{
        arg, std::make_unique<UserLoaderTask>(
                 ctx_, std::make_shared<UserCacheEntry>(user), arg, [] { return false; }, [] {})};
  }

  KeyServerTestEnv env_;
  // Initialised from env_, which must therefore be declared first. The type is qualified because
  // the helper function Context hides its name inside the class.
  std::shared_ptr<jexobase::Context> ctx_ = env_.WorkerCtx();
  std::unique_ptr<TestableUserLoader> loader_;
};

// One request and the token expected for it. When meeting_fields is set, both the identity
// visibility and the meeting user id must be sent; otherwise neither may be.
struct TokenCase {
  std::string name;
  std::string uid;
  std::function<void(client::LoadUserArg&)> edit;
  Token::TokenType type;
  std::string text;
  bool meeting_fields;
};

// The own user is loaded with the access token unless the argument forces the use of a sigchain
// token. If forced, or for another user, the caller's token is sent, and a device token with an
// empty text stands in when there is none.
TEST_F(UserLoaderFetchTest, TheTokenFollowsWhoIsLoadedAndWhatTheCallerGave) {
  // Used for the own user and for bob: the first must drop the token together with the meeting
  // fields, the second must send them all.
  const auto meeting = [](client::LoadUserArg& m) {
    SetToken(m, Token::MEETING_TOKEN, "meeting-token");
    // The length of 4 keeps the zero byte in the id. A plain literal would be cut to "m", and the
    // test could not see whether the id travels whole.
    m.mutable_meeting_uid()->set_id(std::string("m\0id", 4));
    m.mutable_identity_visibility()->set_share_attestation(true);
  };
  const std::vector<TokenCase> cases = {
      {"own user: own access token, the caller's token ignored", kSelf, meeting, Token::JAK,
       KeyServerTestEnv::kAccessToken, false},
      {"own user, forced, no token", kSelf,
       [](client::LoadUserArg& m) { m.set_force_sigchain_token_use(true); },
       Token::DEVICE_AUTH_TOKEN, "", false},
      {"own user, forced, the caller's token", kSelf,
       [](client::LoadUserArg& m) {
         m.set_force_sigchain_token_use(true);
         SetToken(m, Token::EMAIL_SENDER_TOKEN, "sender");
       },
       Token::EMAIL_SENDER_TOKEN, "sender", false},
      {"another user, no token", "bob", nullptr, Token::DEVICE_AUTH_TOKEN, "", false},
      {"another user, a token with an empty text counts as none", "bob",
       [](client::LoadUserArg& m) { SetToken(m, Token::EMAIL_RECIPIENT_TOKEN, ""); },
       Token::DEVICE_AUTH_TOKEN, "", false},
      {"another user, a meeting token", "bob", meeting, Token::MEETING_TOKEN, "meeting-token",
       true},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps the fetch count at one and carries nothing over from
    // the case before.
    KeyServerTestEnv env;
    env.gctx().setDB(nullptr, ":memory:");
    TestableUserLoader loader(&env.gctx());
    UserLoader::OptionalRoot root;
    loader.fetch(env.WorkerCtx(), Request(c.uid, c.edit), nullptr, false, root);
    const auto fetches = env.server().Fetches();
    ASSERT_EQ(fetches.size(), 1u);
    const UserFetch& fetch = fetches[0].users.at(0);
    ASSERT_TRUE(fetch.token.has_value());
    EXPECT_EQ(fetch.token->type(), c.type);
    EXPECT_EQ(fetch.token->token(), c.text);
    // The text has to be set even when it is empty, which comparing the texts alone would not
    // show.
    EXPECT_TRUE(fetch.token->has_token());
    // An ASSERT, because the values are dereferenced below.
    ASSERT_EQ(fetch.id_visibility.has_value(), c.meeting_fields);
    ASSERT_EQ(fetch.meeting_user_id.has_value(), c.meeting_fields);
    if (c.meeting_fields) {
      EXPECT_TRUE(fetch.id_visibility->share_attestation());
      EXPECT_EQ(fetch.meeting_user_id->id(), std::string("m\0id", 4));
    }
    EXPECT_THAT(fetch.args, ElementsAre(Arg(ChainType::USER, c.uid, 0)));
  }
}

// A meeting token is of use only together with a meeting user id, so the loader throws while it
// builds the request.
TEST_F(UserLoaderFetchTest, AMeetingTokenWithoutMeetingUserIDIsRefusedUnsent) {
  const LoadUserArg arg = Request(
      "bob", [](client::LoadUserArg& m) { SetToken(m, Token::MEETING_TOKEN, "meeting-token"); });
  UserLoader::OptionalRoot root;
  EXPECT_THAT(
      [&] { loader_->fetch(ctx_, arg, nullptr, false, root); },
      ThrowsInternalError<InvalidLoadUserArgException>(
          1, 129,
          "invalid load user argument: token type is MEETING_TOKEN but MeetingUserID is empty"));
  try {
    // Calls the builder itself and catches the exception, to read the exception type from its
    // info, which the matcher above is not asked about.
    loader_->makeGetSigchainRequest(arg, nullptr, false, root);
    // Reached only if nothing was thrown, which would otherwise let the test pass unnoticed.
    ADD_FAILURE() << "not refused";
  } catch (const InvalidLoadUserArgException& e) {
    EXPECT_EQ(e.get_info()->get_exception_type(), EXCEPTION_TYPE_INVALID_LOAD_USER_ARG);
  }
  EXPECT_TRUE(env_.server().Fetches().empty());
}

struct ArgsCase {
  std::string name;
  std::function<void(client::LoadUserArg&)> edit;
  std::vector<ChainType> types;
};

// Account and identity provider both bring the account and membership chains. ADN brings these too
// and puts its own between them, and e-mail comes last, whichever flag was set first.
TEST_F(UserLoaderFetchTest, NeedFlagsAddTheirChainsInTheirOrder) {
  using CT = ChainType;
  const std::vector<ArgsCase> cases = {
      {"no flag", nullptr, {CT::USER}},
      {"e-mail", [](auto& m) { m.set_need_email(true); }, {CT::USER, CT::EMAIL}},
      {"account",
       [](auto& m) { m.set_need_account(true); },
       {CT::USER, CT::ACCOUNT, CT::MEMBERSHIP}},
      {"identity provider",
       [](auto& m) { m.set_need_idp(true); },
       {CT::USER, CT::ACCOUNT, CT::MEMBERSHIP}},
      {"ADN",
       [](auto& m) { m.set_need_adn(true); },
       {CT::USER, CT::ACCOUNT, CT::ADN, CT::MEMBERSHIP}},
      {"ADN and e-mail",
       [](auto& m) {
         m.set_need_adn(true);
         m.set_need_email(true);
       },
       {CT::USER, CT::ACCOUNT, CT::ADN, CT::MEMBERSHIP, CT::EMAIL}},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the request without sending it, so the types are read from the message and not from
    // the server.
    const auto request =
        loader_->makeGetSigchainRequest(Request("bob", c.edit), nullptr, false, std::nullopt);
    std::vector<CT> types;
    for (const auto& arg : request.message.chain_args()) {
      types.push_back(static_cast<CT>(arg.chain_type().enum_value()));
    }
    EXPECT_EQ(types, c.types);
  }
}

TEST_F(UserLoaderFetchTest, ChainsAreAskedForFromWhereTheCachedUserHoldsThem) {
  // ADN and e-mail together are enough to ask for all five chains.
  const LoadUserArg all = Request("bob", [](client::LoadUserArg& m) {
    m.set_need_adn(true);
    m.set_need_email(true);
  });
  // Without a user every chain but the user chain comes bare.
  EXPECT_THAT(FetchOnce(all).args,
              ElementsAre(Arg(ChainType::USER, "bob", 0), Arg(ChainType::ACCOUNT),
                          Arg(ChainType::ADN), Arg(ChainType::MEMBERSHIP), Arg(ChainType::EMAIL)));

  const auto bob = CachedBob();
  // The user chain continues at bob's 5, the account chain at 7, ADN at 3 and e-mail at 2, each
  // under its own identifier.
  const std::vector<FetchedChainArg> held = {
      Arg(ChainType::USER, "bob", 5), Arg(ChainType::ACCOUNT, "acct-1", 7),
      Arg(ChainType::ADN, "example.org", 3), Arg(ChainType::MEMBERSHIP),
      Arg(ChainType::EMAIL, "bob@example.org", 2)};
  UserLoader::OptionalRoot root;
  loader_->fetch(ctx_, all, bob, false, root);
  EXPECT_THAT(env_.server().Fetches().back().users.at(0).args, ElementsAreArray(held));

  // An account reload asks for the whole account chain only.
  std::vector<FetchedChainArg> reload = held;
  // Index 1 is the account chain. It loses its identifier and its low, while the other chains
  // still start from the cached sequence numbers.
  reload[1] = Arg(ChainType::ACCOUNT);
  loader_->fetch(ctx_, all, bob, true, root);
  EXPECT_THAT(env_.server().Fetches().back().users.at(0).args, ElementsAreArray(reload));
}

// Both refusals come from checking the argument, so the server must not have seen a request at the
// end.
TEST_F(UserLoaderFetchTest, InconsistentArgumentsAreRefusedUnsent) {
  UserLoader::OptionalRoot root;
  const LoadUserArg email_only =
      Request("", [](client::LoadUserArg& m) { m.set_email_to_verify("carol@example.org"); });
  EXPECT_THAT(
      [&] { loader_->fetch(ctx_, email_only, nullptr, false, root); },
      ThrowsInternalError<InvalidLoadUserArgException>(
          1, 129, "invalid load user argument: email included but no matching uid provided"));
  // The cached user has to be the one asked for: continuing carol's chains from bob's sequence
  // numbers would mix two users.
  EXPECT_THAT([&] { loader_->fetch(ctx_, Request("carol"), CachedBob(), false, root); },
              ThrowsInternalError<InvalidLoadUserArgException>(
                  1, 129,
                  "invalid load user argument: programmer error: user does not match arg. "
                  "(user) bob != (arg) carol"));
  EXPECT_TRUE(env_.server().Fetches().empty());
}

// Fills only the inner part of the first link. The outer part stays unset, as the uid check does
// not need it.
v1::GetSigchainResponse AnswerStartingWith(const std::string& inner) {
  v1::GetSigchainResponse response;
  response.add_user_chain()->set_inner(inner);
  return response;
}

std::string RootOf(const std::string& uid) {
  v1::InnerLinkUserRoot root;
  root.mutable_uid()->set_uid(uid);
  return root.SerializeAsString();
}

// The root is the link that names the user, so only an answer that starts the chain can be checked
// this way.
TEST_F(UserLoaderFetchTest, AnAnswerFromTheRootMustNameTheRequestedUser) {
  const LoadUserArg bob = Request("bob");
  env_.server().Chains().get_sigchain.SetResponse(AnswerStartingWith(RootOf("mallory")));
  UserLoader::OptionalRoot root;
  EXPECT_THAT([&] { loader_->fetch(ctx_, bob, nullptr, false, root); },
              ThrowsInternalError<ClientException>(
                  1, 120,
                  "validateGetSigchainResponse: fetched user does not match arg: (user) mallory "
                  "!= (arg) bob"));
  // The answer is checked after it arrives; the fetch is therefore recorded although the call
  // failed.
  EXPECT_EQ(env_.server().Fetches().size(), 1u);

  // Passes: the right root, an empty chain, or an answer that continues a
  // held chain (whose first link is not read at all).
  EXPECT_NO_THROW(
      loader_->validateGetSigchainResponse(bob, nullptr, AnswerStartingWith(RootOf("bob"))));
  EXPECT_NO_THROW(loader_->validateGetSigchainResponse(bob, nullptr, v1::GetSigchainResponse()));
  EXPECT_NO_THROW(
      loader_->validateGetSigchainResponse(bob, CachedBob(), AnswerStartingWith("\xff\xff")));
  // The same bytes fail without a cached user, which proves that the call above passed because the
  // link was skipped and not because it parsed.
  EXPECT_THROW(loader_->validateGetSigchainResponse(bob, nullptr, AnswerStartingWith("\xff\xff")),
               ProtobufParseException);
}

// 200 users are accepted and the 201st is refused before sending, so the server's count stays at
// one.
TEST_F(UserLoaderFetchTest, ABatchCarriesEveryFieldAndAtMostTheLimitOfUsers) {
  std::unordered_map<UserID, UserLoader::LoadUserContext> batch;
  for (int i = 0; i < 200; ++i) {
    const UserID uid("user-" + std::to_string(i));
    // The account flag gives each user three chains, enough to see how fields without a value are
    // written.
    batch.emplace(uid, Context(Request(uid, [](auto& m) { m.set_need_account(true); })));
  }
  UserLoader::OptionalRoot root;
  loader_->fetchBatch(ctx_, batch, root);
  ASSERT_EQ(env_.server().Fetches().size(), 1u);
  const SigchainFetch sent = env_.server().Fetches()[0];
  EXPECT_TRUE(sent.batch);
  EXPECT_EQ(sent.users.size(), 200u);
  // The batch is an unordered map, so the user is looked up by uid and not by position.
  const UserFetch* first = sent.User("user-0");
  ASSERT_NE(first, nullptr);
  // In a batch every field is written, empty where the single request has
  // none.
  EXPECT_THAT(first->args,
              ElementsAre(Arg(ChainType::USER, "user-0", 0), Arg(ChainType::ACCOUNT, "", 0),
                          Arg(ChainType::MEMBERSHIP, "", 0)));
  ASSERT_TRUE(first->token.has_value());
  EXPECT_EQ(first->token->type(), Token::DEVICE_AUTH_TOKEN);
  // Present although no meeting token was given; the single request leaves both fields out in that
  // case.
  EXPECT_TRUE(first->id_visibility.has_value());
  EXPECT_TRUE(first->meeting_user_id.has_value());

  // The batch still holds its 200 entries, so this one goes over the limit.
  batch.emplace(UserID("user-200"), Context(Request("user-200")));
  EXPECT_THAT([&] { loader_->fetchBatch(ctx_, batch, root); },
              ThrowsInternalError<ClientException>(
                  1, 120, "fetchBatch: sigchain batch request has too many users"));
  EXPECT_EQ(env_.server().Fetches().size(), 1u);
}

// Carol's meeting token has no meeting user id. Bob's entry is valid but must not be sent alone,
// and this has to hold whichever of the two the unordered map gives first.
TEST_F(UserLoaderFetchTest, OneBadEntryStopsTheWholeBatchUnsent) {
  std::unordered_map<UserID, UserLoader::LoadUserContext> batch;
  batch.emplace(UserID("bob"), Context(Request("bob")));
  batch.emplace(UserID("carol"), Context(Request("carol", [](auto& m) {
                  SetToken(m, Token::MEETING_TOKEN, "meeting-token");
                })));
  UserLoader::OptionalRoot root;
  EXPECT_THROW(loader_->fetchBatch(ctx_, batch, root), InvalidLoadUserArgException);
  EXPECT_TRUE(env_.server().Fetches().empty());
}

}  // namespace
}  // namespace jexobase
