// The key server's answer to one operation of the REST key-server client,
// as arbitrary bytes (key_server_answer_input.h): every operation the client
// has, and the user loader's single and batch fetches over it, answered
// with any status or a transport failure and any body: a message for a 2xx
// answer, the server's JSON error body for the others. The fake key server behind the fake host
// gives that answer to every request of the operation's path. Every operation returns or throws a
// library error, and returns only on a 2xx answer; an answer body that does not parse as the
// operation's response never comes back as one.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/meeting_participant.h"
#include "key_server_answer_input.h"
#include "raradiver/v1/raradiver.pb.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user_cache_entry.h"
#include "sigchain/user_loader_task.h"
#include "support/key_server_test_env.h"
#include "support/testable_user_loader.h"
#include "zududur/cpp/secret_key_seed.h"

namespace {

using namespace jexobase;
namespace v1 = raradiver::v1;
using testing::FakeHTTPAnswer;
using testing::KeyServerTestEnv;

// The user whose chain the fetches ask for: the forged chain's, so that its
// seeds answer with a root the fetch accepts.
const UserID kFetched("fuzz-user");

// One operation (in the order of KeyServerOperation): the key server's path for it, the call, and
// whether a body parses as the call's answer (null: the call returns none).
struct Operation {
  const char* path;
  std::function<void(KeyServerTestEnv&, const std::shared_ptr<Context>&)> call;
  bool (*parses)(const std::string&) = nullptr;
};

template <typename Response>
bool parses(const std::string& body) {
  return Response().ParseFromString(body);
}

UserLoader::LoadUserContext loadContext(const std::shared_ptr<Context>& ctx,
                                        const LoadUserArg& arg) {
  return UserLoader::LoadUserContext{
      arg, std::make_unique<UserLoaderTask>(
               ctx, std::make_shared<UserCacheEntry>(nullptr), arg, [] { return false; }, [] {})};
}

MeetingParticipant participant() {
  MeetingParticipant out;
  out.meeting_user_id = MeetingUserID{1, 2, 3, 4};
  return out;
}

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"revokeDeviceKey",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         const auto key = env.device_key().PublicSigningKey();
         env.client().RevokeDeviceKey(ctx, "hw", key, key, {}, 7);
       }},
      {"deviceKey",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceKey(ctx, KeyServerTestEnv::kHardwareID,
                                    env.device_key().PublicSigningKey(), 7, {},
                                    SecretKeySeedBase::KeyGen(), false, false);
       }},
      {"kwk",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().GetKeyWrappingKey(ctx, KeyServerTestEnv::kHardwareID);
       },
       parses<v1::GetKeyWrappingKeyResponse>},
      {"serverKeys",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().ServerKeys(ctx);
       },
       parses<v1::ServerKeysResponse>},
      {"signKeyForMeeting",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().SignKeyForMeeting(ctx, v1::MeetingBindingRequestWOOF(), {}, true);
       },
       parses<v1::SignKeyForMeetingResponse>},
      {"signKeyForPhoneCall",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().SignKeyForPhoneCall(ctx, v1::PhoneCallBindingRequestWOOF(), {}, true);
       },
       parses<v1::SignKeyForPhoneCallResponse>},
      {"sigchain",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().GetSigchain(ctx, v1::GetSigchainRequest());
       },
       parses<v1::GetSigchainResponse>},
      {"sigchainBatch",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().GetSigchainBatch(ctx, v1::GetSigchainBatchRequest());
       },
       parses<v1::GetSigchainBatchResponse>},
      {"entityInfoViaEmailBatch",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().GetEntityInfoViaEmailBatch(ctx, v1::GetEntityInfoViaEmailBatchRequest());
       },
       parses<v1::GetEntityInfoViaEmailBatchResponse>},
      {"userContactInfo",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().GetUserContactInfo(ctx, UserID("bob"));
       },
       parses<v1::GetUserContactInfoResponse>},
      {"user/root",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostUserRoot(ctx, v1::PostUserRootRequest());
       },
       parses<v1::PostUserRootResponse>},
      {"device/add",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceAdd(ctx, v1::PostDeviceAddRequest());
       },
       parses<v1::PostDeviceAddResponse>},
      {"device/approve",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceApprove(ctx, v1::PostDeviceApproveRequest());
       },
       parses<v1::PostDeviceApproveResponse>},
      {"device/revoke",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceRevoke(ctx, v1::PostDeviceRevokeRequest());
       },
       parses<v1::PostDeviceRevokeResponse>},
      {"device/rotate",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceRotate(ctx, v1::PostDeviceRotateRequest());
       },
       parses<v1::PostDeviceRotateResponse>},
      {"device/rename",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceRename(ctx, v1::PostDeviceRenameRequest());
       },
       parses<v1::PostDeviceRenameResponse>},
      {"device/addAndApprove",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostDeviceAddAndApprove(ctx, v1::PostDeviceAddAndApproveRequest());
       },
       parses<v1::PostDeviceAddAndApproveResponse>},
      {"user/setLockdown",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostSetLockdown(ctx, v1::PostSetLockdownRequest());
       },
       parses<v1::PostSetLockdownResponse>},
      {"puk/rotate",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostPerUserKeyRotate(ctx, v1::PostPerUserKeyRotateRequest());
       },
       parses<v1::PostPerUserKeyRotateResponse>},
      {"attestation",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostSigchainIDPAttestation(ctx, participant(), "isk", 3, true, 9, true, false,
                                                 "attestation");
       },
       parses<v1::PostSigchainIDPAttestationResponse>},
      {"attestation",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().GetAttestation(ctx, v1::GetIDPAttestationRequest());
       },
       parses<v1::GetIDPAttestationResponse>},
      {"attestation",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostIDPAttestation(ctx, participant(), "isk", 9, false, true, "attestation");
       },
       parses<v1::PostIDPAttestationResponse>},
      {"event",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         env.client().PostEvent(ctx, v1::PostEventRequest());
       },
       parses<v1::PostEventResponse>},
      // The user loader's fetches, which check whose chain a single answer
      // starts.
      {"sigchain",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         testing::TestableUserLoader loader(&env.gctx());
         UserLoader::OptionalRoot root;
         loader.fetch(ctx, LoadUserArg(kFetched).SetNeedAllChainsAndPreimages(), nullptr, false,
                      root);
       },
       parses<v1::GetSigchainResponse>},
      {"sigchainBatch",
       [](KeyServerTestEnv& env, const std::shared_ptr<Context>& ctx) {
         testing::TestableUserLoader loader(&env.gctx());
         std::unordered_map<UserID, UserLoader::LoadUserContext> batch;
         batch.emplace(kFetched, loadContext(ctx, LoadUserArg(kFetched)));
         batch.emplace(UserID("bob"), loadContext(ctx, LoadUserArg(UserID("bob"))));
         UserLoader::OptionalRoot root;
         loader.fetchBatch(ctx, batch, root);
       },
       parses<v1::GetSigchainBatchResponse>},
  };
  if (ops.size() != fuzz_input::kKeyServerOperations) __builtin_trap();
  return ops;
}

FakeHTTPAnswer answerOf(std::uint64_t status, std::string body) {
  if (status == 0) {
    FakeHTTPAnswer answer = FakeHTTPAnswer::TransportError("connection reset");
    answer.body = std::move(body);
    return answer;
  }
  return FakeHTTPAnswer::Status(status, std::move(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Operation& op = operations()[data[0] % operations().size()];
  const std::uint64_t status =
      fuzz_input::kAnswerStatuses[data[1] % fuzz_input::kAnswerStatusCount];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  // A server of its own for every input: it keeps every request.
  KeyServerTestEnv env;
  env.gctx().setDB(nullptr, ":memory:");
  env.server().FailRequests(op.path, answerOf(status, body));
  bool returned = false;
  try {
    op.call(env, env.WorkerCtx());
    returned = true;
  } catch (const std::exception&) {
  }
  if (returned && (status < 200 || status > 299)) __builtin_trap();
  if (returned && op.parses != nullptr && !op.parses(body)) __builtin_trap();
  return 0;
}
