#include "sigchain/user_load_rpc.h"

#include <cstdint>
#include <utility>

#include "api/manifest_version_obsolescence.h"
#include "core/current_manifest_version.h"
#include "core/exception_to_error_desc.h"
#include "core/proto_parse.h"
#include "ipc/rpc_error_import.h"
#include "ipc/rpc_secrets.h"
#include "runtime/global_context.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

client::LoadUserRPCResponse marshalUserLoad(const User& user) {
  client::LoadUserRPCResponse response;
  *response.mutable_user() = user.StateMessage();
  if (const auto attestation = user.GetUnverifiedIDPAttestation()) {
    response.mutable_signed_attestation()->set_serialized(attestation->SerializeAsString());
  }
  return response;
}

std::shared_ptr<const User> unmarshalUserLoadRPC(GlobalContext* gctx,
                                                 const client::LoadUserRPCResponse& response) {
  auto user = std::make_shared<User>(gctx, std::make_unique<user_sigchain::State>(response.user()));
  if (response.has_signed_attestation()) {
    user->SetIDPAttestation(protoParseFromString<raradiver::v1::SignedIDPAttestation>(
        response.signed_attestation().serialized()));
  }
  if (user->Self()) {
    const int64_t minimum = user->AccountMinManifestVersion();
    const bool obsolete =
        minimum >= 1 && static_cast<uint64_t>(minimum) > jxmail::get_current_manifest_version();
    gctx->SetManifestVersionObsolescence(obsolete ? jxmail::ManifestVersionObsolescence::OBSOLETE
                                                  : jxmail::ManifestVersionObsolescence::OKAY);
  }
  return user;
}

std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>
unmarshalUserLoadBatchRPC(GlobalContext* gctx, const client::LoadUserBatchRPCResponse& response,
                          std::size_t requested) {
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> result;
  result.max_load_factor(1.0);
  result.reserve(requested);
  for (const auto& [uid, entry] : response.resp()) {
    if (entry.is_error()) {
      const auto error = protoParseFromString<client::RPCError>(entry.payload());
      result.emplace(UserID(uid),
                     ExceptionToErrorDesc("LoadUser", ipc_exim::RPCErrorToException(error)));
    } else {
      // Parsed in place, so that a parse that fails after a seed wipes it.
      WipedMessage<client::LoadUserRPCResponse> loaded{client::LoadUserRPCResponse()};
      protoParseInto(entry.payload(), loaded.message);
      result.emplace(UserID(uid), unmarshalUserLoadRPC(gctx, loaded.message));
    }
  }
  return result;
}

}  // namespace jexobase
