#include "sigchain/ipc_sigchain_inbox_storage.h"

#include <string>

#include "client/rpc_requests.pb.h"
#include "core/internal_error.h"
#include "core/require_worker_thread.h"
#include "sigchain/ipc_peer_call.h"

namespace jexobase {
namespace {

[[noreturn]] void refuse(const std::string& operation, int extended_code) {
  throw InternalError(1, operation + " should not be called",
                      static_cast<InternalErrorExtendedCode>(extended_code));
}

constexpr int kRefusedChange = 124;
constexpr int kRefusedHandler = 0;

}  // namespace

IPCSigchainInboxStorage::IPCSigchainInboxStorage(GlobalContext* gctx, IPC* ipc)
    : Contextified(gctx), ipc_(ipc) {}

IPCSigchainInboxStorage::~IPCSigchainInboxStorage() = default;

void IPCSigchainInboxStorage::ObserveLinks(const std::shared_ptr<Context>&, const LinkBatch&) {
  refuse(__func__, kRefusedChange);
}

void IPCSigchainInboxStorage::ObserveEscrowAdmin(const std::shared_ptr<Context>&,
                                                 const std::optional<client::EscrowInboxState>&) {
  refuse(__func__, kRefusedChange);
}

void IPCSigchainInboxStorage::FlushNotifications(const std::shared_ptr<Context>&, const User&) {
  refuse(__func__, kRefusedChange);
}

void IPCSigchainInboxStorage::Dismiss(const std::shared_ptr<Context>&, std::uint64_t) {
  refuse(__func__, kRefusedChange);
}

client::SigchainInbox IPCSigchainInboxStorage::GetInbox(const std::shared_ptr<Context>& ctx) {
  RequireWorkerThread(*ctx, __func__, __LINE__);
  const auto request = PeerRequest<client::LoadSigchainInboxRPCRequest>(*GCtx());
  return CallPeer<RpcType::LoadSigchainInbox, client::LoadSigchainInboxRPCResponse>(*ipc_, ctx,
                                                                                    request)
      .inbox();
}

void IPCSigchainInboxStorage::Shutdown(const std::shared_ptr<Context>&) {}

void IPCSigchainInboxStorage::RegisterHandler(const std::shared_ptr<Context>&,
                                              sigchain_inbox::INotificationHandler*) {
  refuse(__func__, kRefusedHandler);
}

void IPCSigchainInboxStorage::DeregisterHandler(const std::shared_ptr<Context>&,
                                                sigchain_inbox::INotificationHandler*) {
  refuse(__func__, kRefusedHandler);
}

}  // namespace jexobase
