#include "service/service_handler.h"

#include "core/internal_error.h"

namespace jexobase {

// PLACEHOLDER: every body below.

void ServiceHandler::RegisterServiceRPCs(const std::shared_ptr<Context>&, IPCService&, PeerID) {}

client::SetInitUserArgsRPCResponse ServiceHandler::handleSetInitUserArgs(
    const std::shared_ptr<Context>&, const PeerID&, const client::SetInitUserArgsRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::EnsureDeviceKeyRPCResponse ServiceHandler::handleEnsureDeviceKey(
    const std::shared_ptr<Context>&, const PeerID&, const client::EnsureDeviceKeyRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::RotateDeviceKeyRPCResponse ServiceHandler::handleRotateDeviceKey(
    const std::shared_ptr<Context>&, const PeerID&, const client::RotateDeviceKeyRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::ClearDeviceKeyCacheRPCResponse ServiceHandler::handleClearDeviceKeyCache(
    const std::shared_ptr<Context>&, const PeerID&, const client::ClearDeviceKeyCacheRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::ClearDeviceKeyLocalRPCResponse ServiceHandler::handleClearDeviceKeyLocal(
    const std::shared_ptr<Context>&, const PeerID&, const client::ClearDeviceKeyLocalRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::LoadUserRPCResponse ServiceHandler::handleLoadUser(const std::shared_ptr<Context>&,
                                                           const PeerID&,
                                                           const client::LoadUserRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::LoadUserBatchRPCResponse ServiceHandler::handleLoadUserBatch(
    const std::shared_ptr<Context>&, const PeerID&, const client::LoadUserBatchRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::UserLoaderDebugUserRPCResponse ServiceHandler::handleUserLoaderDebugUser(
    const std::shared_ptr<Context>&, const PeerID&, const client::UserLoaderDebugUserRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}
client::LoadSigchainInboxRPCResponse ServiceHandler::handleLoadSigchainInbox(
    const std::shared_ptr<Context>&, const PeerID&, const client::LoadSigchainInboxRPCRequest&) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}

client::LoadUserRPCResponse marshalUserLoad(std::shared_ptr<User const>) {
  throw InternalError(1, "PLACEHOLDER", static_cast<InternalErrorExtendedCode>(0));
}

}  // namespace jexobase
