#include "sigchain/ipc_user_loader.h"

#include <string>

#include "client/rpc_requests.pb.h"
#include "core/context.h"
#include "core/require_worker_thread.h"
#include "core/trace_logger.h"
#include "ipc/rpc_secrets.h"
#include "sigchain/ipc_peer_call.h"
#include "sigchain/user.h"
#include "sigchain/user_load_rpc.h"

namespace jexobase {

IPCUserLoader::IPCUserLoader(GlobalContext* gctx, IPC* ipc)
    : Contextified(gctx), LabelingLogger(Contextified::GetLog(), "IPCUserLoader"), ipc_(ipc) {}

IPCUserLoader::~IPCUserLoader() = default;

void IPCUserLoader::Shutdown(const std::shared_ptr<Context>&) {}

std::shared_ptr<const User> IPCUserLoader::LoadUser(const std::shared_ptr<Context>& ctx,
                                                    const LoadUserArg& arg) {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  const TraceLogger trace(ctx, "uid: " + arg.GetUID(), this, __func__, __LINE__);
  WipedMessage<client::LoadUserRPCRequest> held(PeerRequest<client::LoadUserRPCRequest>(*GCtx()));
  client::LoadUserRPCRequest& request = held.message;
  *request.mutable_arg() = arg.ToIPCRequestArg();
  const WipedMessage<client::LoadUserRPCResponse> answer(
      CallPeer<RpcType::LoadUser, client::LoadUserRPCResponse>(*ipc_, ctx, request));
  return unmarshalUserLoadRPC(GCtx(), answer.message);
}

std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>
IPCUserLoader::LoadUserBatch(const std::shared_ptr<Context>& ctx,
                             const std::unordered_map<UserID, LoadUserArg>& args) {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  const TraceLogger trace(ctx, "args: " + std::to_string(args.size()), this, __func__, __LINE__);
  WipedMessage<client::LoadUserBatchRPCRequest> held(
      PeerRequest<client::LoadUserBatchRPCRequest>(*GCtx()));
  client::LoadUserBatchRPCRequest& request = held.message;
  for (const auto& [uid, arg] : args) (*request.mutable_args())[uid] = arg.ToIPCRequestArg();
  const WipedMessage<client::LoadUserBatchRPCResponse> answer(
      CallPeer<RpcType::LoadUserBatch, client::LoadUserBatchRPCResponse>(*ipc_, ctx, request));
  return unmarshalUserLoadBatchRPC(GCtx(), answer.message, args.size());
}

std::string IPCUserLoader::DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                     const raradiver::v1::SigchainToken& token) {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  const TraceLogger trace(ctx, uid, this, __func__, __LINE__);
  WipedMessage<client::UserLoaderDebugUserRPCRequest> held(
      PeerRequest<client::UserLoaderDebugUserRPCRequest>(*GCtx()));
  client::UserLoaderDebugUserRPCRequest& request = held.message;
  request.mutable_arg()->set_uid(uid);
  *request.mutable_arg()->mutable_sigchain_access_token() = token;
  return CallPeer<RpcType::UserLoaderDebugUser, client::UserLoaderDebugUserRPCResponse>(*ipc_, ctx,
                                                                                        request)
      .debug_text();
}

}  // namespace jexobase
