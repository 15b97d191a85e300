// The key server's attestation posts and fetches: wire bytes, retained
// unknown fields and WOOF encodings written out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/proto_parse.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "schema_test_support.h"
#include "support/internal_error_matchers.h"
#include "woof_refusal_test_support.h"

namespace jexobase {
namespace {

using namespace schema_test;
using raradiver::v1::GetIDPAttestationRequest;
using raradiver::v1::GetIDPAttestationResponse;
using raradiver::v1::PostIDPAttestationRequest;
using raradiver::v1::PostIDPAttestationResponse;
using raradiver::v1::PostSigchainIDPAttestationRequest;
using raradiver::v1::PostSigchainIDPAttestationResponse;
using testing_util::ThrowsInternalError;

const std::string kDeviceKey = Bytes("0101") + std::string(32, 'k');

// The parts every post shares, as the client fills them for a post without
// a new attestation that shows neither identifier.
template <typename Post>
void FillPostWithoutNewAttestation(Post& post) {
  post.mutable_attestation_exp()->set_time(0);
  auto* identifier = post.mutable_id_visibility()->mutable_identifier();
  identifier->set_show_email(false);
  identifier->set_show_name(false);
  post.mutable_isk()->set_key("i");
  post.mutable_meeting_user_id()->set_id("m");
  post.mutable_signed_attestation()->set_serialized("");
}

TEST(IdpAttestationRequestsTest, TypeNamesAndEmptyMessages) {
  ExpectEmptyWoofTypes<PostIDPAttestationRequest, PostIDPAttestationResponse,
                       PostSigchainIDPAttestationRequest, PostSigchainIDPAttestationResponse,
                       GetIDPAttestationRequest, GetIDPAttestationResponse>(
      {"raradiver.v1.PostIDPAttestationRequest", "raradiver.v1.PostIDPAttestationResponse",
       "raradiver.v1.PostSigchainIDPAttestationRequest",
       "raradiver.v1.PostSigchainIDPAttestationResponse", "raradiver.v1.GetIDPAttestationRequest",
       "raradiver.v1.GetIDPAttestationResponse"});
}

TEST(IdpAttestationRequestsTest, PostWritesBothVisibilityChoices) {
  for (const bool shown : {false, true}) {
    PostIDPAttestationRequest post;
    auto* identifier = post.mutable_id_visibility()->mutable_identifier();
    identifier->set_show_email(shown);
    identifier->set_show_name(shown);
    EXPECT_EQ(ToHex(Wire(post)), shown ? "1a06220408011001" : "1a06220408001000");
    ExpectWoof(post, shown ? "a1 03 a1 04 a2 01 f5 02 f5" : "a1 03 a1 04 a0");
  }
}

TEST(IdpAttestationRequestsTest, PostWithoutNewAttestationAndItsTokenStoppingTheHash) {
  PostIDPAttestationRequest post;
  FillPostWithoutNewAttestation(post);
  EXPECT_EQ(ToHex(Wire(post)),
            ToHex(Bytes("12020800 1a06220408001000 3203 0a0169 3a03 0a016d 42020a00")));
  ExpectWoof(post, "a5 02 a0 03 a1 04 a0 06 a1 01 41 69 07 a1 01 41 6d 08 a0");

  post.mutable_spare_fields();
  post.set_spare_bytes("z");
  ExpectWoof(post, "a7 02 a0 03 a1 04 a0 06 a1 01 41 69 07 a1 01 41 6d 08 a0 0e a0 0f 41 7a");

  post.mutable_sigchain_token()->set_token("t");
  post.mutable_sigchain_token()->set_type(raradiver::v1::SigchainToken::JAK);
  EXPECT_EQ(ToHex(Wire(post)), ToHex(Bytes("12020800 1a06220408001000 2a050a01741000 3203 0a0169 "
                                           "3a03 0a016d 42020a00 7200 7a017a")));
  ExpectWoofRefused(post, "raradiver.v1.SigchainToken", "a8 02 a0 03 a1 04 a0 05");
}

TEST(IdpAttestationRequestsTest, SigchainPostWritesItsFlagButHashesOnlyTrue) {
  for (const bool flag : {false, true}) {
    PostSigchainIDPAttestationRequest post;
    post.set_seqno_flag(flag);
    EXPECT_EQ(ToHex(Wire(post)), flag ? "1001" : "1000");
    ExpectWoof(post, flag ? "a1 02 f5" : "a0");
  }

  PostSigchainIDPAttestationRequest post;
  post.mutable_user_chain_seqno()->set_seqno(9);
  post.set_seqno_flag(true);
  FillPostWithoutNewAttestation(post);
  post.mutable_spare_fields();
  post.set_spare_bytes("z");
  EXPECT_EQ(ToHex(Wire(post)),
            ToHex(Bytes("0a020809 1001 1a020800 2206220408001000 32020a00 3a030a0169 "
                        "4a030a016d 7200 7a017a")));
  const std::string before_token = "01 a1 01 09 02 f5 03 a0 04 a1 04 a0 06 a0 07 a1 01 41 69";
  ExpectWoof(post, "a9 " + before_token + " 09 a1 01 41 6d 0e a0 0f 41 7a");

  post.mutable_sigchain_token()->set_token("t");
  ExpectWoofRefused(post, "raradiver.v1.SigchainToken", "aa " + before_token + " 08");
}

TEST(IdpAttestationRequestsTest, FetchRequestIsHashedUpToItsMeetingToken) {
  GetIDPAttestationRequest request;
  request.mutable_uid()->set_uid("u");
  request.mutable_device_key()->set_key(kDeviceKey);
  request.mutable_id_visibility()->set_share_attestation(true);
  request.mutable_meeting_user_id()->set_id("m");
  EXPECT_EQ(ToHex(Wire(request)),
            ToHex(Bytes("0a030a0175 12240a22")) + ToHex(kDeviceKey) + "220210012a030a016d");
  const std::string head = "01 a1 01 61 75 02 a1 01 58 22" + ToHex(kDeviceKey);
  ExpectWoof(request, "a4 " + head + " 04 a1 02 f5 05 a1 01 41 6d");

  request.mutable_meeting_token()->set_type(raradiver::v1::SigchainToken::MEETING_TOKEN);
  ExpectWoofRefused(request, "raradiver.v1.SigchainToken", "a5 " + head + " 03");
}

// Both post answers carry the key server's record of the poster.
template <typename Response>
void ExpectJakInfoAnswer() {
  SCOPED_TRACE(Response().GetTypeName());
  Response response;
  response.mutable_info()->set_email("e");
  response.mutable_info()->set_adn("a");
  response.mutable_info()->set_idp_domain("i");
  response.mutable_spare_fields();
  response.set_spare_bytes("");
  EXPECT_EQ(ToHex(Wire(response)), ToHex(Bytes("0a09 0a0165 120161 1a0169 7200 7a00")));
  ExpectWoof(response, "a2 01 a3 01 61 65 02 61 61 03 61 69 0e a0");
}

TEST(IdpAttestationRequestsTest, PostAnswersCarryTheServersRecord) {
  ExpectJakInfoAnswer<PostIDPAttestationResponse>();
  ExpectJakInfoAnswer<PostSigchainIDPAttestationResponse>();
}

// An absent and an empty signed attestation both mean that the key server
// holds none; they stay distinct on the wire and in the hash.
TEST(IdpAttestationRequestsTest, FetchAnswerWithoutAttestation) {
  const auto absent = Parse<GetIDPAttestationResponse>(Bytes("1200"));
  const auto empty = Parse<GetIDPAttestationResponse>(Bytes("0a020a00 1200"));
  for (const auto* answer : {&absent, &empty}) {
    EXPECT_TRUE(answer->has_info());
    EXPECT_EQ(answer->signed_attestation().serialized(), "");
  }
  EXPECT_FALSE(absent.has_signed_attestation());
  EXPECT_EQ(ToHex(Wire(empty)), "0a020a001200");
  ExpectWoof(absent, "a1 02 a0");
  ExpectWoof(empty, "a2 01 a0 02 a0");

  EXPECT_THAT([] { protoParseFromString<GetIDPAttestationResponse>(Bytes("0a05")); },
              ThrowsInternalError<ProtobufParseException>(
                  6001, 2, "parsing message error: raradiver.v1.GetIDPAttestationResponse"));
}

// Field numbers the posts leave undefined, and a listed field with another
// wire type, are kept as unknown and written back after the known fields.
TEST(IdpAttestationRequestsTest, UndefinedFieldsAreKeptAndWrittenBack) {
  const auto post = Parse<PostIDPAttestationRequest>(Bytes("0a0178 12020800 220179"));
  EXPECT_EQ(ToHex(Wire(post)), ToHex(Bytes("12020800 0a0178 220179")));
  ExpectWoof(post, "a1 02 a0");

  const auto sigchain_post = Parse<PostSigchainIDPAttestationRequest>(Bytes("2a0178 120100"));
  EXPECT_FALSE(sigchain_post.has_seqno_flag());
  EXPECT_EQ(ToHex(Wire(sigchain_post)), "2a0178120100");
  ExpectWoof(sigchain_post, "a0");
}

}  // namespace
}  // namespace jexobase
