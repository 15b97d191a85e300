// An answer from the peer instance that owns the user loader, as arbitrary
// bytes: read as a single load's answer and as a batch answer, each rebuilt
// into users the way the loader over IPC rebuilds them (the state's own flag
// deciding whether the manifest verdict is recorded), and read as the key
// server's answer that the peer writes its debug report from. Every rebuild
// may refuse with an exception, none may crash; a rebuilt user is sent on
// again and must survive a second rebuild. The report refuses only a user
// link whose inner link does not parse; any other exception escapes and is
// a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/protobuf_parse_exception.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/global_context.h"
#include "sigchain/sigchain_debug_report.h"
#include "sigchain/user.h"
#include "sigchain/user_load_rpc.h"

namespace {

using namespace jexobase;

// The user sent on, as the answering side would, must rebuild to the same
// user id and seqno.
void resend(GlobalContext& gctx, const User& user) {
  const std::shared_ptr<const User> again = unmarshalUserLoadRPC(&gctx, marshalUserLoad(user));
  if (again->GetUserID() != user.GetUserID() || again->GetSeqno() != user.GetSeqno() ||
      again->GetUnverifiedIDPAttestation().has_value() !=
          user.GetUnverifiedIDPAttestation().has_value()) {
    __builtin_trap();
  }
}

void single(GlobalContext& gctx, const std::string& bytes) {
  client::LoadUserRPCResponse answer;
  if (!answer.ParseFromString(bytes)) return;
  try {
    resend(gctx, *unmarshalUserLoadRPC(&gctx, answer));
  } catch (const std::exception&) {
  }
}

void batch(GlobalContext& gctx, const std::string& bytes) {
  client::LoadUserBatchRPCResponse answer;
  if (!answer.ParseFromString(bytes)) return;
  try {
    const auto users = unmarshalUserLoadBatchRPC(&gctx, answer, answer.resp().size());
    if (users.size() != static_cast<size_t>(answer.resp().size())) __builtin_trap();
    for (const auto& [uid, outcome] : users) {
      if (outcome.is_result()) {
        resend(gctx, *outcome.get_result());
      } else {
        outcome.get_error().get_error_msg();
      }
    }
  } catch (const std::exception&) {
  }
}

void report(const std::string& bytes) {
  raradiver::v1::GetSigchainResponse answer;
  if (!answer.ParseFromString(bytes)) return;
  try {
    // However odd the links, the report always ends with the box count.
    const std::string text = sigchain_debug_report(UserID("u1"), answer);
    if (text.find("\nuser key boxes: " + std::to_string(answer.puk_seeds_size())) ==
        std::string::npos) {
      __builtin_trap();
    }
  } catch (const ProtobufParseException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  NoopLogger logger;
  GlobalContext gctx;
  gctx.SetLog(&logger);
  gctx.setUID(UserID("u1"));
  single(gctx, bytes);
  batch(gctx, bytes);
  report(bytes);
  return 0;
}
