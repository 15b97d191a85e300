// Seeds of the key-server answer target: an answer that each operation
// takes, the answers its checks refuse, and the server's error answers that
// the client maps, retries or gives up on.

#include <cstdint>
#include <string>

#include "fuzz_seeds.h"
#include "key_server_answer_input.h"
#include "raradiver/v1/raradiver.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "raradiver/v1/user_links.pb.h"
#include "support/forged_user_chain.h"
#include "support/test_server_key.h"

namespace jexobase::fuzz_seeds {

namespace {

namespace v1 = raradiver::v1;
using fuzz_input::EncodeKeyServerAnswer;
using Op = fuzz_input::KeyServerOperation;

// The LL suffixes keep the products in 64 bits: 1700000000 times a billion is 1.7e18, far over a
// 32-bit range but under the int64_t limit of about 9.2e18. The end adds 3.6e12 to that.
constexpr int64_t kStart = 1700000000LL * 1000000000LL;
constexpr int64_t kEnd = kStart + 3600LL * 1000000000LL;

// Taking MessageLite lets every generated answer type through one helper. The message is
// serialized at the call, so callers may go on changing it for their next seed.
std::string ok(Op op, const google::protobuf::MessageLite& answer) {
  return EncodeKeyServerAnswer(op, 200, answer.SerializeAsString());
}

// The body goes in as given, which allows text that is not JSON and statuses that are not errors
// in HTTP's sense, such as 302 or 0.
std::string error(Op op, std::uint64_t status, const std::string& body) {
  return EncodeKeyServerAnswer(op, status, body);
}

// The meeting and phone-call answers are separate generated types with the same field names, hence
// a template. The caller must name the type, as no argument lets it be deduced.
template <typename SigningResponse>
SigningResponse signingAnswer() {
  SigningResponse answer;
  answer.mutable_lifespan()->mutable_start()->set_time(kStart);
  answer.mutable_lifespan()->mutable_end()->set_time(kEnd);
  // Filler of signature length, 64 equal bytes, not computed over the answer.
  answer.mutable_sig()->set_sig(std::string(64, '\x5a'));
  // The key number 7 and the time window are the ones the server_keys seed uses, so the signing
  // answers and that seed agree with each other.
  testing::SetSigningServerKeys(answer, testing::TestServerKey(7), kStart, kEnd);
  return answer;
}

}  // namespace

// Every seed pairs an operation with an HTTP status and a body. The messages built for the
// sigchain seeds are used again for the loader's operations further down, so changing them here
// changes those seeds too.
Seeds KeyServerAnswerSeeds() {
  Seeds seeds;
  // Answers each operation takes.
  seeds["revoke_device_key"] = ok(Op::kRevokeDeviceKey, v1::PostEventResponse());
  seeds["post_device_key"] = ok(Op::kPostDeviceKey, v1::PostEventResponse());
  v1::GetKeyWrappingKeyResponse kwk;
  kwk.mutable_kwk()->set_key(std::string(32, '\x4b'));
  seeds["kwk"] = ok(Op::kGetKeyWrappingKey, kwk);
  // One byte under the 32 of the seed before, to sit right at the edge of a length check.
  kwk.mutable_kwk()->set_key(std::string(31, '\x4b'));
  seeds["kwk_short"] = ok(Op::kGetKeyWrappingKey, kwk);
  // No key field is set at all, a different case from a key of the wrong length.
  seeds["kwk_missing"] = ok(Op::kGetKeyWrappingKey, v1::GetKeyWrappingKeyResponse());
  // The response builder takes pointers to keys, so the key needs a named local that outlives the
  // call.
  const testing::TestServerKey server_key(7);
  seeds["server_keys"] =
      ok(Op::kServerKeys, testing::SignedServerKeysResponse({&server_key}, kStart, kEnd));
  seeds["server_keys_none"] = ok(Op::kServerKeys, v1::ServerKeysResponse());
  seeds["sign_key_for_meeting"] =
      ok(Op::kSignKeyForMeeting, signingAnswer<v1::SignKeyForMeetingResponse>());
  v1::SignKeyForMeetingResponse unsigned_answer = signingAnswer<v1::SignKeyForMeetingResponse>();
  // Only the signature goes; the lifespan and the server keys stay as in the signed answer.
  unsigned_answer.clear_sig();
  seeds["sign_key_for_meeting_unsigned"] = ok(Op::kSignKeyForMeeting, unsigned_answer);
  seeds["sign_key_for_phone_call"] =
      ok(Op::kSignKeyForPhoneCall, signingAnswer<v1::SignKeyForPhoneCallResponse>());

  testing::ForgedValidUserChain chain = testing::MakeForgedValidUserChain();
  v1::GetSigchainResponse whole;
  for (const testing::ForgedLink& link : chain.links) *whole.add_user_chain() = link.link;
  seeds["sigchain"] = ok(Op::kGetSigchain, whole);
  v1::GetSigchainBatchResponse batch;
  // Indexing the map creates the user's entry, and the reference is then filled in place. The
  // batch carries one user with a chain and one with an error, so both outcomes occur in a single
  // answer.
  v1::SigchainBatchResponse& entry = *(*batch.mutable_results())["fuzz-user"].mutable_response();
  for (const testing::ForgedLink& link : chain.links) *entry.add_user_chain() = link.link;
  v1::SigchainBatchResponseError& gone = *(*batch.mutable_results())["bob"].mutable_error();
  gone.set_code(20);
  gone.set_message("no such user");
  seeds["sigchain_batch"] = ok(Op::kGetSigchainBatch, batch);
  // One address gets an error and the other a response with no fields set.
  v1::GetEntityInfoViaEmailBatchResponse entities;
  (*entities.mutable_results())["bob@example.org"].mutable_error()->set_code(3);
  (*entities.mutable_results())["carol@example.org"].mutable_response();
  seeds["entity_info"] = ok(Op::kGetEntityInfoViaEmailBatch, entities);
  v1::GetUserContactInfoResponse contact;
  seeds["user_contact_info"] = ok(Op::kGetUserContactInfo, contact);
  // The first element spells out std::pair and fixes the list's element type; the bare braces
  // after it convert to that type. Dropping it would leave the loop with nothing to deduce from.
  for (const auto& [name, op] : {std::pair{"user_root", Op::kPostUserRoot},
                                 {"device_add", Op::kPostDeviceAdd},
                                 {"device_approve", Op::kPostDeviceApprove},
                                 {"device_revoke", Op::kPostDeviceRevoke},
                                 {"device_rotate", Op::kPostDeviceRotate},
                                 {"device_rename", Op::kPostDeviceRename},
                                 {"device_add_and_approve", Op::kPostDeviceAddAndApprove},
                                 {"set_lockdown", Op::kPostSetLockdown},
                                 {"puk_rotate", Op::kPostPerUserKeyRotate},
                                 {"post_sigchain_attestation", Op::kPostSigchainIDPAttestation},
                                 {"get_attestation", Op::kGetAttestation},
                                 {"post_attestation", Op::kPostIDPAttestation},
                                 {"event", Op::kPostEvent}}) {
    seeds[name] = EncodeKeyServerAnswer(op, 200, "");
  }

  // The user loader's fetches: the user's own chain from its root, another
  // user's root in its place, a root that does not parse, and a batch.
  seeds["load_user"] = ok(Op::kLoaderFetch, whole);
  // A copy, so that the chain in whole keeps its real root.
  v1::GetSigchainResponse other = whole;
  v1::InnerLinkUserRoot root;
  // The inner link is held as serialized bytes, so it has to be parsed, changed and written back.
  // Only the uid differs; the outer link's other fields and the later links still belong to the
  // original root.
  root.ParseFromString(other.user_chain(0).inner());
  root.mutable_uid()->set_uid("mallory");
  other.mutable_user_chain(0)->set_inner(root.SerializeAsString());
  seeds["load_user_other_root"] = ok(Op::kLoaderFetch, other);
  // The previous seed is already encoded, so the same message can be spoiled further.
  other.mutable_user_chain(0)->set_inner("\xff\xff");
  seeds["load_user_unparsable_root"] = ok(Op::kLoaderFetch, other);
  // The same batch as sigchain_batch, sent through the loader's operation instead.
  seeds["load_user_batch"] = ok(Op::kLoaderFetchBatch, batch);

  // Error answers: mapped API codes, a code that is no integer or is out of
  // range, a body that is no JSON object, a 404, answers that are neither
  // success nor error, and a transport failure.
  seeds["error_sigchain_code"] =
      error(Op::kGetSigchain, 400, R"({"code":20,"message":"user not found"})");
  seeds["error_code_15"] = error(Op::kPostDeviceKey, 403, R"({"code":15,"message":"refused"})");
  seeds["error_client_version"] = error(Op::kServerKeys, 400, R"({"code":16,"message":"upgrade"})");
  seeds["error_code_56"] = error(Op::kGetKeyWrappingKey, 409, R"({"code":56,"message":"busy"})");
  seeds["error_unmapped"] = error(Op::kPostEvent, 500, R"({"code":20001,"message":"later"})");
  // Both members have an unexpected type: the code is written as a floating-point number, though
  // its value is whole, and the message is a number.
  seeds["error_float_code"] = error(Op::kPostEvent, 500, R"({"code":20.0,"message":7})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds; cut to 32 bits it would
  // turn into 0.
  seeds["error_wide_code"] = error(Op::kGetSigchain, 400, R"({"code":4294967296})");
  seeds["error_not_json"] = error(Op::kGetSigchainBatch, 503, "<html>bad gateway</html>");
  seeds["error_not_found"] = error(Op::kGetUserContactInfo, 404, R"({"code":5,"message":"no"})");
  seeds["error_redirect"] = error(Op::kGetAttestation, 302, "");
  // No HTTP answer has status 0, so it can stand for the transport failure.
  seeds["error_transport"] = error(Op::kSignKeyForMeeting, 0, "");
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
