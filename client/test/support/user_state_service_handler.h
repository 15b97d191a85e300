#pragma once

#include <functional>
#include <memory>

#include "client/rpc_requests.pb.h"
#include "support/call_log.h"
#include "support/ipc_pipe.h"

namespace jexobase {
class Context;
class IUserLoader;
class SigchainInbox;
}  // namespace jexobase

namespace jexobase::testing {

// The answering instance's side of the user-state calls, as its service
// answers them: LoadUser, LoadUserBatch and UserLoaderDebugUser from a user
// loader, LoadSigchainInbox from an inbox. A batch answer gives
// every user its error flag, a failed user the error record of its
// ErrorDesc; any other failure throws, which the service answers as an
// error. Every request is recorded in `requests` under its type's name,
// with fields 1 and 2 as its ids and the request as its value.
class UserStateServiceHandler {
 public:
  // The work runs on the context `request_ctx` makes (for instance one that
  // carries the answering device's key), or on the request's own context
  // when none is given. The loader and the inbox are not owned.
  UserStateServiceHandler(IUserLoader& loader, SigchainInbox& inbox,
                          std::function<std::shared_ptr<Context>()> request_ctx = {});

  // Serves the four types on `side` of the pipe, each request on a worker
  // thread of its own; this object must outlive the pipe's workers.
  void ServeOn(IpcPipe& pipe, IpcPipe::Side side);

  client::LoadUserRPCResponse LoadUser(const std::shared_ptr<Context>& ctx,
                                       const client::LoadUserRPCRequest& request);
  client::LoadUserBatchRPCResponse LoadUserBatch(const std::shared_ptr<Context>& ctx,
                                                 const client::LoadUserBatchRPCRequest& request);
  client::UserLoaderDebugUserRPCResponse DebugUser(
      const std::shared_ptr<Context>& ctx, const client::UserLoaderDebugUserRPCRequest& request);
  client::LoadSigchainInboxRPCResponse LoadSigchainInbox(
      const std::shared_ptr<Context>& ctx, const client::LoadSigchainInboxRPCRequest& request);

  CallLog requests;

 private:
  std::shared_ptr<Context> workCtx(const std::shared_ptr<Context>& request_ctx) const;

  IUserLoader& loader_;
  SigchainInbox& inbox_;
  std::function<std::shared_ptr<Context>()> request_ctx_;
};

}  // namespace jexobase::testing
