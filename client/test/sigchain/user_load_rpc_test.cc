// A loaded user as the answering instance sends it and the asking instance
// rebuilds it: the state, its seeds and its attestation come through, absent
// parts give empty ones, the own user's account decides the manifest
// verdict, and a batch answer keeps each user's error to that user.

#include "sigchain/user_load_rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/client_exception.h"
#include "core/protobuf_parse_exception.h"
#include "email/manifest_version_obsolescence.h"
#include "ipc/rpc_error_export.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "sigchain/user.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using jxmail::ManifestVersionObsolescence;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;

// Alice's own chain at seqno 2 with two devices and the seed of generation 1.
client::UserChainState AliceState() {
  client::UserChainState state =
      testing::UserChain({{1, std::string(16, 'a'), 1}, {2, std::string(16, 'b'), 2}});
  testing::AddPuk(state, testing::ForgePuk(0x31), 1);
  testing::AddLinkHashes(state, 2);
  return state;
}

raradiver::v1::SignedIDPAttestation Attestation() {
  raradiver::v1::SignedIDPAttestation attestation;
  attestation.mutable_attestation()->set_token("idsnapshot+jwt token");
  return attestation;
}

client::LoadUserRPCResponse Answer(const client::UserChainState& state) {
  client::LoadUserRPCResponse answer;
  *answer.mutable_user() = state;
  return answer;
}

class UserLoadRPCTest : public ::testing::Test {
 protected:
  TestUserContext tc_{"alice"};
};

TEST_F(UserLoadRPCTest, ALoadedUserArrivesWithItsChainSeedsAndAttestation) {
  User sent(&tc_.gctx, std::make_unique<user_sigchain::State>(AliceState()));
  sent.SetIDPAttestation(Attestation());
  const client::LoadUserRPCResponse answer = marshalUserLoad(sent);
  EXPECT_EQ(answer.signed_attestation().serialized(), Attestation().SerializeAsString());

  const std::shared_ptr<const User> user = unmarshalUserLoadRPC(&tc_.gctx, answer);
  EXPECT_EQ(user->GetUserID(), "alice");
  EXPECT_TRUE(user->Self());
  EXPECT_EQ(user->GetSeqno(), 2u);
  EXPECT_EQ(user->TailLinkHash().hash(), sent.TailLinkHash().hash());
  EXPECT_EQ(user->GetAllDevices().size(), 2u);
  ASSERT_TRUE(user->GetPUKWithSeed(1).has_value());
  EXPECT_EQ(user->GetPUKWithSeed(1)->Serialize().SerializeAsString(),
            sent.GetPUKWithSeed(1)->Serialize().SerializeAsString());
  ASSERT_TRUE(user->GetUnverifiedIDPAttestation().has_value());
  EXPECT_EQ(user->GetUnverifiedIDPAttestation()->attestation().token(), "idsnapshot+jwt token");
}

TEST_F(UserLoadRPCTest, AbsentPartsGiveAnEmptyUserWithoutAttestation) {
  const std::shared_ptr<const User> user =
      unmarshalUserLoadRPC(&tc_.gctx, client::LoadUserRPCResponse());
  EXPECT_EQ(user->GetSeqno(), 0u);
  EXPECT_TRUE(user->GetAllDevices().empty());
  EXPECT_FALSE(user->Self());
  EXPECT_FALSE(user->GetUnverifiedIDPAttestation().has_value());

  // A user without attestation is sent without one.
  EXPECT_FALSE(marshalUserLoad(*user).has_signed_attestation());
}

TEST_F(UserLoadRPCTest, AttestationBytesThatDoNotParseFail) {
  client::LoadUserRPCResponse answer = Answer(AliceState());
  answer.mutable_signed_attestation()->set_serialized("\xff\xff\xff");
  EXPECT_THAT([&] { unmarshalUserLoadRPC(&tc_.gctx, answer); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: raradiver.v1.SignedIDPAttestation"));
}

TEST_F(UserLoadRPCTest, TheOwnUsersAccountDecidesWhetherThisBuildIsObsolete) {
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
    state.set_is_self(c.self);
    if (c.minimum >= 0)
      state.mutable_other_chains()->mutable_account_chain()->set_settings(c.minimum);
    tc_.gctx.SetManifestVersionObsolescence(c.before);
    unmarshalUserLoadRPC(&tc_.gctx, Answer(state));
    EXPECT_EQ(tc_.gctx.GetManifestVersionObsolescence(), c.after);
  }
}

client::LoadUserErrorOrResult ErrorEntry(const ErrorDesc& error) {
  client::LoadUserErrorOrResult entry;
  entry.set_is_error(true);
  entry.set_payload(ipc_exim::ErrorDescToRPCError(error).SerializeAsString());
  return entry;
}

client::LoadUserErrorOrResult UserEntry(const std::string& uid, bool flag_present) {
  client::UserChainState state = AliceState();
  state.mutable_user_id()->set_uid(uid);
  state.set_is_self(false);
  client::LoadUserErrorOrResult entry;
  if (flag_present) entry.set_is_error(false);
  entry.set_payload(Answer(state).SerializeAsString());
  return entry;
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
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users.at(UserID("bob")).get_result()->GetUserID(), "bob");
  EXPECT_EQ(users.at(UserID("carol")).get_result()->GetUserID(), "carol");
  const ErrorDesc& dave = users.at(UserID("dave")).get_error();
  EXPECT_EQ(dave.get_error_code(), 26);
  EXPECT_EQ(dave.get_error_msg(), "internal error during LoadUser: dave is gone");
  // An error of no library class comes back as a plain exception.
  EXPECT_EQ(users.at(UserID("erin")).get_error().get_error_msg(),
            "error during LoadUser: no class");

  EXPECT_TRUE(unmarshalUserLoadBatchRPC(&tc_.gctx, client::LoadUserBatchRPCResponse(), 0).empty());
}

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
    broken.set_is_error(c.is_error);
    broken.set_payload("\xff\xff\xff");
    EXPECT_THAT([&] { unmarshalUserLoadBatchRPC(&tc_.gctx, answer, 2); },
                ThrowsInternalError<ProtobufParseException>(
                    6001, 2, std::string("parsing message error: ") + c.type));
  }
}

// Writes the seeds of the answer fuzzer (fuzz/corpus/ipc_user_answer/) when
// JEXO_IPC_USER_ANSWER_FUZZ_SEEDS names a directory.
TEST(IPCUserAnswerSeeds, WriteFuzzSeeds) {
  const char* dir = std::getenv("JEXO_IPC_USER_ANSWER_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set JEXO_IPC_USER_ANSWER_FUZZ_SEEDS to write the seeds";
  std::map<std::string, std::string> seeds;
  client::LoadUserRPCResponse own = Answer(AliceState());
  own.mutable_user()->mutable_other_chains()->mutable_account_chain()->set_settings(23);
  own.mutable_signed_attestation()->set_serialized(Attestation().SerializeAsString());
  seeds["own_user"] = own.SerializeAsString();
  client::LoadUserRPCResponse broken = Answer(AliceState());
  broken.mutable_signed_attestation()->set_serialized("\xff\xff");
  seeds["unparsable_attestation"] = broken.SerializeAsString();
  client::LoadUserBatchRPCResponse batch;
  (*batch.mutable_resp())["bob"] = UserEntry("bob", true);
  (*batch.mutable_resp())["carol"] = UserEntry("carol", false);
  (*batch.mutable_resp())["dave"] =
      ErrorEntry(ClientException(26, "dave is gone", static_cast<InternalErrorExtendedCode>(45))
                     .ToErrorDesc());
  seeds["batch_with_error"] = batch.SerializeAsString();
  // Key-server answers for the report: every chain and both kinds of box,
  // and a user link whose inner link does not parse.
  testing::ForgedValidUserChain chain = testing::MakeForgedValidUserChain();
  raradiver::v1::GetSigchainResponse chains;
  for (const auto& link : chain.links) *chains.add_user_chain() = link.link;
  *chains.add_user_chain() =
      chain.forger.Forge(chain.forger.Rename(chain.first, "renamed", 1)).link;
  const testing::ForgedSideChains side = testing::MakeForgedSideChains(chain.forger.uid());
  for (const auto& link : side.account) *chains.add_account_chain() = link.link;
  for (const auto& link : side.adn) *chains.add_adn_chain() = link.link;
  for (const auto& link : side.email) *chains.add_email_chain() = link.link;
  for (const auto& link : side.membership) *chains.add_membership_chain() = link.link;
  raradiver::v1::UserKeyBox& puk_box = *chains.add_puk_seeds();
  puk_box.mutable_ad()->mutable_g()->set_generation(1);
  puk_box.mutable_sender_key()->set_key_bytes("\x01\x02\x03\x04");
  raradiver::v1::UserKeyBox& escrow_box = *chains.add_puk_seeds();
  escrow_box.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(3);
  seeds["report_chains"] = chains.SerializeAsString();
  raradiver::v1::GetSigchainResponse unparsable;
  *unparsable.add_user_chain() = chain.links.at(1).link;
  unparsable.mutable_user_chain(0)->set_inner("\xff\xff");
  seeds["report_unparsable_inner_link"] = unparsable.SerializeAsString();
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace jexobase
