// A loaded user as the answering instance sends it and the asking instance
// rebuilds it: the state, its seeds and its attestation come through, absent
// parts give empty ones, the own user's account decides the manifest
// verdict, and a batch answer keeps each user's error to that user.

#include "sigchain/user_load_rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/manifest_version_obsolescence.h"
#include "core/client_exception.h"
#include "core/protobuf_parse_exception.h"
#include "sigchain/user.h"
#include "sigchain/user_load_answers.h"
#include "support/internal_error_matchers.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using jxmail::ManifestVersionObsolescence;
using testing::AliceState;
using testing::Answer;
using testing::Attestation;
using testing::ErrorEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestUserContext;
using testing::UserEntry;
using testing_util::ThrowsInternalError;

// The context belongs to alice and is new for each test, so an obsolescence verdict set in one
// test does not reach another.
class UserLoadRPCTest : public ::testing::Test {
 protected:
  TestUserContext tc_{"alice"};
};

TEST_F(UserLoadRPCTest, ALoadedUserArrivesWithItsChainSeedsAndAttestation) {
  User sent(&tc_.gctx, std::make_unique<user_sigchain::State>(AliceState()));
  sent.SetIDPAttestation(Attestation());
  const client::LoadUserRPCResponse answer = marshalUserLoad(sent);
  // The attestation travels as serialized bytes, not as a nested message, which is why it can fail
  // to parse separately from the user.
  EXPECT_EQ(answer.signed_attestation().serialized(), Attestation().SerializeAsString());

  const std::shared_ptr<const User> user = unmarshalUserLoadRPC(&tc_.gctx, answer);
  EXPECT_EQ(user->GetUserID(), "alice");
  // AliceState marks the chain as the asking user's own, and that mark has to survive the trip.
  EXPECT_TRUE(user->Self());
  EXPECT_EQ(user->GetSeqno(), 2u);
  EXPECT_EQ(user->TailLinkHash().hash(), sent.TailLinkHash().hash());
  EXPECT_EQ(user->GetAllDevices().size(), 2u);
  // Fatal, because the optional is dereferenced below.
  ASSERT_TRUE(user->GetPUKWithSeed(1).has_value());
  // Compares the whole serialized key with the sender's, so a lost or altered seed would show.
  EXPECT_EQ(user->GetPUKWithSeed(1)->Serialize().SerializeAsString(),
            sent.GetPUKWithSeed(1)->Serialize().SerializeAsString());
  ASSERT_TRUE(user->GetUnverifiedIDPAttestation().has_value());
  EXPECT_EQ(user->GetUnverifiedIDPAttestation()->attestation().token(), "idsnapshot+jwt token");
}

TEST_F(UserLoadRPCTest, AbsentPartsGiveAnEmptyUserWithoutAttestation) {
  const std::shared_ptr<const User> user =
      unmarshalUserLoadRPC(&tc_.gctx, client::LoadUserRPCResponse());
  // A default message has no user part, and that gives an empty chain at seqno 0 instead of an
  // error.
  EXPECT_EQ(user->GetSeqno(), 0u);
  EXPECT_TRUE(user->GetAllDevices().empty());
  EXPECT_FALSE(user->Self());
  EXPECT_FALSE(user->GetUnverifiedIDPAttestation().has_value());

  // A user without attestation is sent without one.
  EXPECT_FALSE(marshalUserLoad(*user).has_signed_attestation());
}

TEST_F(UserLoadRPCTest, AttestationBytesThatDoNotParseFail) {
  client::LoadUserRPCResponse answer = Answer(AliceState());
  // The bytes break off inside a field tag, so protobuf cannot parse them. The user beside them is
  // valid, yet the load as a whole fails.
  answer.mutable_signed_attestation()->set_serialized("\xff\xff\xff");
  EXPECT_THAT([&] { unmarshalUserLoadRPC(&tc_.gctx, answer); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: raradiver.v1.SignedIDPAttestation"));
}

TEST_F(UserLoadRPCTest, TheOwnUsersAccountDecidesWhetherThisBuildIsObsolete) {
  // A minimum of 22 is met and 23 is not, which puts the edge between them; 0 and no account chain
  // at all also count as met. For the own user the verdict before is the opposite of the one
  // expected after, so each row proves a write. For another user the verdict stays as it was,
  // either way.
  const struct {
    bool self;
    int64_t minimum;  // -1: no account chain
    ManifestVersionObsolescence before;
    ManifestVersionObsolescence after;
  } cases[] = {
      {true, 23, ManifestVersionObsolescence::OKAY, ManifestVersionObsolescence::OBSOLETE},
      {true, 22, ManifestVersionObsolescence::OBSOLETE, ManifestVersionObsolescence::OKAY},
      {true, 0, ManifestVersionObsolescence::OBSOLETE, ManifestVersionObsolescence::OKAY},
      {true, -1, ManifestVersionObsolescence::OBSOLETE, ManifestVersionObsolescence::OKAY},
      {false, 23, ManifestVersionObsolescence::OKAY, ManifestVersionObsolescence::OKAY},
      {false, 0, ManifestVersionObsolescence::OBSOLETE, ManifestVersionObsolescence::OBSOLETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "self " << c.self << " minimum " << c.minimum);
    client::UserChainState state = AliceState();
    // AliceState sets up an own user, so the rows for other users have to override it.
    state.set_is_self(c.self);
    // Skipped for -1, because even setting 0 would create the account chain, and the absent chain
    // is a case of its own.
    if (c.minimum >= 0)
      state.mutable_other_chains()->mutable_account_chain()->set_settings(c.minimum);
    tc_.gctx.SetManifestVersionObsolescence(c.before);
    // The returned user is not needed; the verdict is a side effect on the context.
    unmarshalUserLoadRPC(&tc_.gctx, Answer(state));
    EXPECT_EQ(tc_.gctx.GetManifestVersionObsolescence(), c.after);
  }
}

TEST_F(UserLoadRPCTest, ABatchAnswerKeepsEachUsersErrorToThatUser) {
  client::LoadUserBatchRPCResponse answer;
  (*answer.mutable_resp())["bob"] = UserEntry("bob", true);
  (*answer.mutable_resp())["carol"] = UserEntry("carol", false);
  (*answer.mutable_resp())["dave"] =
      ErrorEntry(ClientException(26, "dave is gone", static_cast<InternalErrorExtendedCode>(45))
                     .ToErrorDesc());
  (*answer.mutable_resp())["erin"] = ErrorEntry(ErrorDesc(1, "no class", nullptr));

  // One user was not asked for: the answer decides what comes back.
  const auto users = unmarshalUserLoadBatchRPC(&tc_.gctx, answer, 3);
  // Four entries come back although the count passed in was 3. Fatal, because the lookups below
  // throw when a key is missing.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users.at(UserID("bob")).get_result()->GetUserID(), "bob");
  // Carol's entry leaves is_error unset, which has to read the same as bob's explicit false.
  EXPECT_EQ(users.at(UserID("carol")).get_result()->GetUserID(), "carol");
  // The code 26 survives the trip, while the message gains a prefix naming the operation.
  const ErrorDesc& dave = users.at(UserID("dave")).get_error();
  EXPECT_EQ(dave.get_error_code(), 26);
  EXPECT_EQ(dave.get_error_msg(), "internal error during LoadUser: dave is gone");
  // An error of no library class comes back as a plain exception.
  EXPECT_EQ(users.at(UserID("erin")).get_error().get_error_msg(),
            "error during LoadUser: no class");

  // An empty answer gives an empty map and no error.
  EXPECT_TRUE(unmarshalUserLoadBatchRPC(&tc_.gctx, client::LoadUserBatchRPCResponse(), 0).empty());
}

// Differs from the entries for dave and erin above: an error that was sent properly stays with its
// user, but bytes that cannot be read fail the call, bob's good entry included.
TEST_F(UserLoadRPCTest, ABatchEntryThatDoesNotParseFailsTheBatch) {
  const struct {
    bool is_error;
    const char* type;
  } cases[] = {{true, "client.RPCError"}, {false, "client.LoadUserRPCResponse"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    client::LoadUserBatchRPCResponse answer;
    (*answer.mutable_resp())["bob"] = UserEntry("bob", true);
    client::LoadUserErrorOrResult& broken = (*answer.mutable_resp())["carol"];
    // The flag decides which message type the payload is parsed as, and the exception names that
    // type.
    broken.set_is_error(c.is_error);
    broken.set_payload("\xff\xff\xff");
    EXPECT_THAT([&] { unmarshalUserLoadBatchRPC(&tc_.gctx, answer, 2); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, std::string("parsing message error: ") + c.type));
  }
}

}  // namespace
}  // namespace jexobase
