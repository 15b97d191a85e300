/*
 * Serves RPCs on device keys, sigchain loads and the sigchain inbox to one peer per registration.
 * RegisterServiceRPCs, on the main thread, ties handler members to RPC types, and
 * onServiceWorkerThreadSimple wraps them so that the work runs as a pool task and its answer is
 * handed back as a closure. Apart from setting the init arguments and ensuring a key, the handlers
 * run inside onUserGCtx, which holds the user's context and checks afterwards that it still serves
 * the peer. Within it, reads go through readWithDeviceKey and key changes through
 * runPosterOperation. Failures travel as exceptions until the wrapper makes them error answers.
 */
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/peer_shadow_scope.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/require_main_thread.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/i_device_key_poster.h"
#include "devicekeys/keyed_worker_clone.h"
#include "devicekeys/settled_key_load.h"
#include "ipc/rpc_error_export.h"
#include "ipc/rpc_secrets.h"
#include "runtime/worker_thread_pool.h"
#include "service/service_handler.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "sigchain/user_load_rpc.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {
namespace {

using jexobox::util::BytesWiper;

// The request and answer types of a handler member.
template <typename Member>
struct HandlerSignature;
// Matches a non-const member taking a context, a peer id and a request by const reference. A
// handler of another shape finds the primary template, which has no definition, and so stops the
// build at its registration.
template <typename Request, typename Response>
struct HandlerSignature<Response (ServiceHandler::*)(
    const std::shared_ptr<Context>&, const ServiceHandler::PeerID&, const Request&)> {
  using RequestType = Request;
  using ResponseType = Response;
};

std::string traceText(const std::string& uid, ServiceHandler::PeerID peer_id) {
  return "uid: " + uid + " jbiid: " + std::to_string(peer_id);
}
// Puts the hardware id into the uid part and lets the shorter overload add the peer: uid "u",
// hardware id "h" and peer 7 give "uid: u hwid: h jbiid: 7".
std::string traceText(const std::string& uid, const std::string& hardware_id,
                      ServiceHandler::PeerID peer_id) {
  return traceText(uid + " hwid: " + hardware_id, peer_id);
}

// Every read of a request runs on a worker clone of the request's context,
// carrying the user's device key so that the read opens what is sealed to
// that user's device, and cancelled with the request, so that a caller's
// deadline ends each wait the read makes (at the key server, for the host's
// answer, between retries); the key is the one no rotation under way is
// about to replace (LoadWithSettledKey). Fails with ClientException 2002
// while the provider has no key.
template <typename Load>
auto readWithDeviceKey(const std::shared_ptr<Context>& ctx, const GlobalContextWithDeviceKey& gctx,
                       const Load& load) {
  return LoadWithSettledKey(ctx, *gctx.GetDeviceKeyProvider(), load);
}

// One of the poster's operations on the user's device key, on a clone as
// above with the key installed now: the poster's own turns order its
// operations, and a clear must not wait for a rotation. The poster is
// taken first, so that a context without one fails for that and not for
// the missing key.
template <typename Result>
void runPosterOperation(const std::shared_ptr<Context>& ctx, const GlobalContextWithDeviceKey& gctx,
                        Result (IDeviceKeyPoster::*operation)(const std::shared_ptr<Context>&,
                                                              DeviceKeyProvider&)) {
  // The local shared pointer keeps the poster alive until the operation returns, even if the
  // context lets go of it meanwhile.
  const std::shared_ptr<IDeviceKeyPoster> poster = gctx.GetGCtx()->GetDeviceKeyPoster();
  // The clone must outlive the call below, which borrows its context. What the operation returns
  // is dropped there, so a caller learns of a failure by exception alone.
  const KeyedWorkerClone worker_ctx(ctx, gctx.GetDeviceKeyProvider()->GetDeviceKey());
  ((*poster).*operation)(worker_ctx.get(), *gctx.GetDeviceKeyProvider());
}

// Takes the key the provider holds at the moment of the call, so a caller that wants the key after
// a rotation must call this after the rotation has returned.
std::string serializedDeviceKey(const DeviceKeyProvider& provider) {
  std::vector<uint8_t> bytes = provider.GetDeviceKey().Serialize();
  // Declared right after the bytes, so that they are wiped on the way out even if the conversion
  // below throws. The returned string is a separate copy, which the wiper does not reach; it
  // becomes part of the caller's answer.
  const BytesWiper wipe{&bytes};
  return bytesToProtoBytes(bytes);
}

}  // namespace

void ServiceHandler::throwDropped(const UserID& uid) {
  throw ClientException(1, "the context of " + uid + " was dropped while the request ran",
                        EXT_CODE_NONE);
}

// Runs `use` on the user's context for this peer and returns its answer by way of a last check
// that the context still serves. An exception from `use` passes straight through, skipping both
// the rekeying of the service and that check.
template <typename Use>
auto ServiceHandler::onUserGCtx(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                PeerID peer_id, const Use& use)
    -> decltype(use(std::declval<GlobalContextWithDeviceKey&>())) {
  // Held for the whole request, so that a drop of the shadow meanwhile
  // cannot free it under the request.
  const std::shared_ptr<GlobalContextWithDeviceKey> gctx = GetUserGCtx(ctx, uid, peer_id);
  // Compared by address: the context is either the service's own or a shadow kept for a peer. The
  // flag decides both whether the peer scope applies and whether the service is kept keyed
  // afterwards.
  const bool service = gctx.get() == service_gctx_;
  // Called on the spot, so that the peer scope ends with `use` and no longer covers the steps that
  // follow.
  auto response = [&] {
    const PeerShadowScope for_peer(!service);
    return use(*gctx);
  }();
  if (service) KeepServiceKeyed(ctx);
  // What was read from a dropped shadow does not go out.
  if (!stillServes(uid, gctx.get(), peer_id)) {
    // The answer is still a plain message here; the wrapper puts it into a WipedMessage once it is
    // returned, which the throw below prevents. Its secrets therefore have to be wiped by hand
    // first.
    WipeSecrets(response);
    throwDropped(uid);
  }
  return response;
}

// Turns a handler that returns or throws into one that answers through a responder. The result
// captures `this`, so the ServiceHandler must outlive every use of it.
template <RpcType Type, typename Request, typename Response>
IPCService::Handler<Request, Response> ServiceHandler::onServiceWorkerThreadSimple(
    PeerID peer_id,
    std::function<Response(const std::shared_ptr<Context>&, const Request&)> handler) {
  return [this, peer_id, handler = std::move(handler)](const std::shared_ptr<Context>& ctx,
                                                       const Request& request,
                                                       const RPCResponder<Response>& responder) {
    // One copy, shared by the copies the pool makes of the task.
    auto copy = std::make_shared<const WipedMessage<Request>>(request);
    // Chosen at compile time from the RPC type: SetInitUserArgs counts as a claim, and the other
    // types registered below count as work on a shadow.
    constexpr PeerPoolShare::Kind kind = Type == RpcType::SetInitUserArgs
                                             ? PeerPoolShare::Kind::kClaim
                                             : PeerPoolShare::Kind::kOnAShadow;
    // Used twice: for an exception out of the handler, and as the last argument of Push, which
    // gives the pool share a way to answer with an error of its own.
    const auto answer_error = [responder](const std::exception_ptr& error) {
      responder.WriteCallback()(ipc_exim::ExceptionToRPCMessage(error));
    };
    pool_share_.Push(
        ctx, peer_id, kind,
        [handler, copy, responder,
         answer_error](const std::shared_ptr<Context>& task_ctx) -> PeerPoolShare::Answer {
          // Covers the cancel check as well as the handler, so that a cancelled request also ends
          // as an error answer and no exception leaves the task.
          try {
            auto response =
                std::make_shared<const WipedMessage<Response>>(handler(task_ctx, copy->message));
            // A request cancelled before it answers (its caller's deadline,
            // the pool making room) is answered as cancelled, whatever its
            // work made of the cancel: a check the cancel cut short passed
            // nothing.
            task_ctx->ThrowOnCanceled();
            // The answer is returned as a closure and not written here; the pool share is what
            // gets to run it. The closure holds the message by shared pointer, so copying the
            // closure does not copy the message and whatever secrets it carries.
            return [responder, response] { responder.WriteResponse(response->message); };
          } catch (...) {
            // The exception is captured while it is being handled, because the closure runs after
            // this block has ended, when there would be no current exception to read.
            return [answer_error, error = std::current_exception()] { answer_error(error); };
          }
        },
        answer_error);
  };
}

// Call once per peer on the main thread. The handlers registered here keep `this` and the peer id,
// so they stay tied to both for as long as the service holds them.
void ServiceHandler::RegisterServiceRPCs(const std::shared_ptr<Context>& ctx, IPCService& service,
                                         PeerID peer_id) {
  RequireMainThread(*ctx, __func__, __LINE__);
  // The RPC type comes in as an integral_constant because a lambda's parameter is no constant
  // expression, while its type can still supply a template argument. The request and answer types
  // are deduced from the member, so a new RPC needs just its tag and its handler.
  const auto serve = [this, &service, peer_id](auto type, auto member) {
    constexpr RpcType kType = decltype(type)::value;
    using Request = typename HandlerSignature<decltype(member)>::RequestType;
    using Response = typename HandlerSignature<decltype(member)>::ResponseType;
    service.RegisterHandler<kType, Request, Response>(
        onServiceWorkerThreadSimple<kType, Request, Response>(
            peer_id, [this, peer_id, member](const std::shared_ptr<Context>& task_ctx,
                                             const Request& request) {
              // The peer id is the one fixed at registration; nothing in the request can change
              // which peer the handler works for.
              return (this->*member)(task_ctx, peer_id, request);
            }));
  };
  using std::integral_constant;
  serve(integral_constant<RpcType, RpcType::SetInitUserArgs>(),
        &ServiceHandler::handleSetInitUserArgs);
  serve(integral_constant<RpcType, RpcType::EnsureDeviceKey>(),
        &ServiceHandler::handleEnsureDeviceKey);
  serve(integral_constant<RpcType, RpcType::RotateDeviceKey>(),
        &ServiceHandler::handleRotateDeviceKey);
  serve(integral_constant<RpcType, RpcType::ClearDeviceKeyCache>(),
        &ServiceHandler::handleClearDeviceKeyCache);
  serve(integral_constant<RpcType, RpcType::ClearDeviceKeyLocal>(),
        &ServiceHandler::handleClearDeviceKeyLocal);
  serve(integral_constant<RpcType, RpcType::LoadUser>(), &ServiceHandler::handleLoadUser);
  serve(integral_constant<RpcType, RpcType::LoadUserBatch>(), &ServiceHandler::handleLoadUserBatch);
  serve(integral_constant<RpcType, RpcType::UserLoaderDebugUser>(),
        &ServiceHandler::handleUserLoaderDebugUser);
  serve(integral_constant<RpcType, RpcType::LoadSigchainInbox>(),
        &ServiceHandler::handleLoadSigchainInbox);
}

// Works without onUserGCtx, as it sets the arguments for a user rather than working on a context.
// The answer is empty: returning at all means success, and a failure arrives as an exception.
client::SetInitUserArgsRPCResponse ServiceHandler::handleSetInitUserArgs(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::SetInitUserArgsRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, request.hardware_id(), peer_id), this, __func__,
                          __LINE__);
  setInitUserArgs(ctx, peer_id, request);
  return {};
}

client::EnsureDeviceKeyRPCResponse ServiceHandler::handleEnsureDeviceKey(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::EnsureDeviceKeyRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, peer_id), this, __func__, __LINE__);
  // This call yields the context itself, so onUserGCtx is not used and the check that it still
  // serves has to be made here. The check comes before the key is serialized, so a dropped context
  // leaves no answer to wipe.
  const std::shared_ptr<GlobalContextWithDeviceKey> gctx = ensureDeviceKey(ctx, peer_id, uid);
  // What was set up on a dropped shadow does not go out.
  if (!stillServes(uid, gctx.get(), peer_id)) throwDropped(uid);
  client::EnsureDeviceKeyRPCResponse response;
  response.set_device_id(gctx->GetGCtx()->GetJBDeviceIDAllowEmpty());
  // Last, so that nothing can fail while the answer holds the key.
  response.set_device_key(serializedDeviceKey(*gctx->GetDeviceKeyProvider()));
  return response;
}

client::RotateDeviceKeyRPCResponse ServiceHandler::handleRotateDeviceKey(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::RotateDeviceKeyRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, peer_id), this, __func__, __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    // Covers the rotation alone: a failure to serialize the key further down is not logged as a
    // failed rotation.
    try {
      runPosterOperation(ctx, gctx, &IDeviceKeyPoster::RotateDeviceKey);
    } catch (...) {
      Log(ctx, nullptr, "handleRotateDeviceKey", __LINE__,
          "unable to rotate device key: " +
              ExceptionToErrorDesc("handleRotateDeviceKey", std::current_exception()).printf(),
          LogLevel_Default);
      // Rethrows the same exception, so that the caller's error answer is made from the original
      // and not from the logged text.
      throw;
    }
    client::RotateDeviceKeyRPCResponse response;
    // Read from the provider after the rotation has returned; read earlier, the answer could carry
    // the key that was just replaced.
    response.set_device_key(serializedDeviceKey(*gctx.GetDeviceKeyProvider()));
    return response;
  });
}

client::ClearDeviceKeyCacheRPCResponse ServiceHandler::handleClearDeviceKeyCache(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::ClearDeviceKeyCacheRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, peer_id), this, __func__, __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    // Needs a key in the provider even though it clears: without one, the worker clone cannot be
    // made and the request fails before the poster is called.
    runPosterOperation(ctx, gctx, &IDeviceKeyPoster::ClearCache);
    return client::ClearDeviceKeyCacheRPCResponse();
  });
}

client::ClearDeviceKeyLocalRPCResponse ServiceHandler::handleClearDeviceKeyLocal(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::ClearDeviceKeyLocalRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, peer_id), this, __func__, __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    runPosterOperation(ctx, gctx, &IDeviceKeyPoster::ClearDeviceKeyLocal);
    return client::ClearDeviceKeyLocalRPCResponse();
  });
}

// The hardware id serves the trace alone; the context is found by uid and peer id. The user to
// load is named by the request's arg, apart from the uid whose context does the loading.
client::LoadUserRPCResponse ServiceHandler::handleLoadUser(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::LoadUserRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, request.hardware_id(), peer_id), this, __func__,
                          __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    IUserLoader* loader = gctx.GetGCtx()->GetUserLoader();
    // The user is marshalled after the read has finished. The load has to use `keyed` and not
    // `ctx`, since the device key is on the clone.
    return marshalUserLoad(readWithDeviceKey(ctx, gctx, [&](const std::shared_ptr<Context>& keyed) {
      return loader->LoadUser(keyed, LoadUserArg(request.arg()));
    }));
  });
}

// Loads several users in one read. A user that fails gets an error entry of its own, while an
// exception from the read as a whole fails the entire request.
client::LoadUserBatchRPCResponse ServiceHandler::handleLoadUserBatch(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::LoadUserBatchRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, request.hardware_id(), peer_id), this, __func__,
                          __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    std::unordered_map<UserID, LoadUserArg> args;
    args.reserve(request.args().size());
    for (const auto& entry : request.args()) {
      // If two entries gave equal user ids, emplace would keep the one reached first and ignore
      // the other.
      args.emplace(UserID(entry.first), LoadUserArg(entry.second));
    }
    IUserLoader* loader = gctx.GetGCtx()->GetUserLoader();
    client::LoadUserBatchRPCResponse response;
    // The results are a temporary that the loop keeps alive to its end, which holds because
    // readWithDeviceKey returns by value.
    for (const auto& entry :
         readWithDeviceKey(ctx, gctx, [&](const std::shared_ptr<Context>& keyed) {
           return loader->LoadUserBatch(keyed, args);
         })) {
      const auto& outcome = entry.second;
      client::LoadUserErrorOrResult& answer = (*response.mutable_resp())[entry.first];
      // Tells the reader how to parse the payload: false means a serialized LoadUserRPCResponse,
      // true a serialized RPC error. With one user loaded and another failed, the answer has two
      // entries, one of each kind.
      answer.set_is_error(!outcome.is_result());
      if (outcome.is_result()) {
        // This message is a passing copy of the loaded user, needed until it is serialized, so it
        // is held in a WipedMessage.
        const WipedMessage<client::LoadUserRPCResponse> loaded(
            marshalUserLoad(outcome.get_result()));
        answer.set_payload(protoSerializeToString(loaded.message));
      } else {
        answer.set_payload(
            protoSerializeToString(ipc_exim::ErrorDescToRPCError(outcome.get_error())));
      }
    }
    return response;
  });
}

client::UserLoaderDebugUserRPCResponse ServiceHandler::handleUserLoaderDebugUser(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::UserLoaderDebugUserRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, request.hardware_id(), peer_id), this, __func__,
                          __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    // The uid checked here names the user to describe; the request's own uid named the context.
    // The check precedes the read, so an empty one fails with 1006 whether or not the provider has
    // a key.
    if (request.arg().uid().empty()) {
      throw InternalError(1006, "no uid from req", EXT_CODE_NONE);
    }
    IUserLoader* loader = gctx.GetGCtx()->GetUserLoader();
    client::UserLoaderDebugUserRPCResponse response;
    response.set_debug_text(
        readWithDeviceKey(ctx, gctx, [&](const std::shared_ptr<Context>& keyed) {
          return loader->DebugUser(keyed, UserID(request.arg().uid()),
                                   request.arg().sigchain_access_token());
        }));
    return response;
  });
}

client::LoadSigchainInboxRPCResponse ServiceHandler::handleLoadSigchainInbox(
    const std::shared_ptr<Context>& ctx, const PeerID& peer_id,
    const client::LoadSigchainInboxRPCRequest& request) {
  const UserID uid(request.uid());
  const TraceLogger trace(ctx, traceText(uid, request.hardware_id(), peer_id), this, __func__,
                          __LINE__);
  return onUserGCtx(ctx, uid, peer_id, [&](const GlobalContextWithDeviceKey& gctx) {
    // Borrowed from the context, which onUserGCtx holds until this body has returned; the pointer
    // must not be kept beyond that.
    SigchainInbox* inbox = gctx.GetGCtx()->GetSigchainInbox();
    client::LoadSigchainInboxRPCResponse response;
    *response.mutable_inbox() = readWithDeviceKey(
        ctx, gctx, [&](const std::shared_ptr<Context>& keyed) { return inbox->GetInbox(keyed); });
    return response;
  });
}

// Takes the pointer by value, so the user stays alive while it is marshalled, even when the
// argument was a temporary. It must not be null, as it is dereferenced unchecked; the call goes to
// the overload that takes the user itself.
client::LoadUserRPCResponse marshalUserLoad(std::shared_ptr<User const> user) {
  return marshalUserLoad(*user);
}

}  // namespace jexobase
