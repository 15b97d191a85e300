#include "support/user_state_service_handler.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "ipc/rpc_error_export.h"
#include "ipc/rpc_type.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_load_rpc.h"

namespace jexobase::testing {
namespace {

template <typename Request>
void record(CallLog& log, RpcType type, const Request& request) {
  log.Add({rpcTypeToString(type), {request.uid(), request.hardware_id()}, std::nullopt, request});
}

}  // namespace

UserStateServiceHandler::UserStateServiceHandler(
    IUserLoader& loader, SigchainInbox& inbox,
    std::function<std::shared_ptr<Context>()> request_ctx)
    : loader_(loader), inbox_(inbox), request_ctx_(std::move(request_ctx)) {}

std::shared_ptr<Context> UserStateServiceHandler::workCtx(
    const std::shared_ptr<Context>& request_ctx) const {
  return request_ctx_ ? request_ctx_() : request_ctx;
}

void UserStateServiceHandler::ServeOn(IpcPipe& pipe, IpcPipe::Side side) {
  pipe.Serve<RpcType::LoadUser, client::LoadUserRPCRequest, client::LoadUserRPCResponse>(
      side, [this](const auto& ctx, const auto& request) { return LoadUser(ctx, request); });
  pipe.Serve<RpcType::LoadUserBatch, client::LoadUserBatchRPCRequest,
             client::LoadUserBatchRPCResponse>(
      side, [this](const auto& ctx, const auto& request) { return LoadUserBatch(ctx, request); });
  pipe.Serve<RpcType::UserLoaderDebugUser, client::UserLoaderDebugUserRPCRequest,
             client::UserLoaderDebugUserRPCResponse>(
      side, [this](const auto& ctx, const auto& request) { return DebugUser(ctx, request); });
  pipe.Serve<RpcType::LoadSigchainInbox, client::LoadSigchainInboxRPCRequest,
             client::LoadSigchainInboxRPCResponse>(
      side,
      [this](const auto& ctx, const auto& request) { return LoadSigchainInbox(ctx, request); });
}

client::LoadUserRPCResponse UserStateServiceHandler::LoadUser(
    const std::shared_ptr<Context>& ctx, const client::LoadUserRPCRequest& request) {
  record(requests, RpcType::LoadUser, request);
  return marshalUserLoad(*loader_.LoadUser(workCtx(ctx), LoadUserArg(request.arg())));
}

client::LoadUserBatchRPCResponse UserStateServiceHandler::LoadUserBatch(
    const std::shared_ptr<Context>& ctx, const client::LoadUserBatchRPCRequest& request) {
  record(requests, RpcType::LoadUserBatch, request);
  std::unordered_map<UserID, LoadUserArg> args;
  for (const auto& [uid, arg] : request.args()) args.emplace(UserID(uid), LoadUserArg(arg));
  client::LoadUserBatchRPCResponse response;
  for (const auto& [uid, outcome] : loader_.LoadUserBatch(workCtx(ctx), args)) {
    client::LoadUserErrorOrResult& entry = (*response.mutable_resp())[uid];
    entry.set_is_error(!outcome.is_result());
    entry.set_payload(outcome.is_result()
                          ? marshalUserLoad(*outcome.get_result()).SerializeAsString()
                          : ipc_exim::ErrorDescToRPCError(outcome.get_error()).SerializeAsString());
  }
  return response;
}

client::UserLoaderDebugUserRPCResponse UserStateServiceHandler::DebugUser(
    const std::shared_ptr<Context>& ctx, const client::UserLoaderDebugUserRPCRequest& request) {
  record(requests, RpcType::UserLoaderDebugUser, request);
  client::UserLoaderDebugUserRPCResponse response;
  response.set_debug_text(loader_.DebugUser(workCtx(ctx), UserID(request.arg().uid()),
                                            request.arg().sigchain_access_token()));
  return response;
}

client::LoadSigchainInboxRPCResponse UserStateServiceHandler::LoadSigchainInbox(
    const std::shared_ptr<Context>& ctx, const client::LoadSigchainInboxRPCRequest& request) {
  record(requests, RpcType::LoadSigchainInbox, request);
  client::LoadSigchainInboxRPCResponse response;
  *response.mutable_inbox() = inbox_.GetInbox(workCtx(ctx));
  return response;
}

}  // namespace jexobase::testing
