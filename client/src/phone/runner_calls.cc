#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/entry_call.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/library_thread.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/public_call.h"
#include "core/trace_logger.h"
#include "phone/phone_tasks.h"
#include "phone/pkp_poster.h"
#include "phone/runner.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"

namespace jexobase::phone {

namespace {

constexpr auto kNoActiveCall = static_cast<InternalErrorExtendedCode>(99);

// The context of a step for the thread that runs it, which may not be the
// one that asked for it: run on one of the library's threads, a step asked
// on the host's own hands the host nothing there, but leaves it for the
// host's next call on a thread of its own.
std::shared_ptr<Context> forTheRunningThread(const std::shared_ptr<Context>& asked) {
  return asked->IsMainThread() && LibraryThread::Current() ? asked->CloneToWorker() : asked;
}

}  // namespace

std::shared_ptr<Call> Runner::activeCall(const std::string& session_id) const {
  std::shared_ptr<Call> call = calls_.Find(session_id);
  if (call == nullptr) throw InternalError(1, "no active call", kNoActiveCall);
  return call;
}

void Runner::inTurn(std::function<void()> call) {
  const PublicCall outer;
  lifecycle_.BehindPendingSteps(this, [call = std::move(call)] {
    call();
    return true;
  });
}

void Runner::StartCall(const UserID& partner, const std::string& partner_hardware_id,
                       const std::string& call_session_id, bool is_caller) {
  inTurn([this, partner, partner_hardware_id, call_session_id, is_caller] {
    const EntryCall call(lifecycle_);
    try {
      if (!isInited()) return;
      const auto ctx = mainThreadCtx();
      const TraceLogger trace(ctx, call_session_id, this, "StartCall", __LINE__);
      try {
        startCall(ctx, partner, partner_hardware_id, call_session_id, is_caller);
      } catch (...) {
        reportErr(ctx, call_session_id,
                  ExceptionToErrorDesc("StartCall", std::current_exception()));
      }
    } catch (...) {
      // Nothing reaches the host.
    }
  });
}

void Runner::startCall(const std::shared_ptr<Context>& ctx, const UserID& partner,
                       const std::string& partner_hardware_id, const std::string& session_id,
                       bool is_caller) {
  // Calls post their key packs on the worker that the sign-in starts.
  if (!pool_) {
    throw InternalError(1, "InitUserPersistentAuth must be called first", EXT_CODE_NONE);
  }
  Participant me(gctx_->GetUID(), gctx_->GetHardwareID());
  Participant them(partner, partner_hardware_id);
  const auto call =
      std::make_shared<Call>(GCtx(), std::move(me), std::move(them), session_id, is_caller);
  // The worker posts from a copy, made before the call is stored: from then
  // on another host thread may be running a step of it.
  auto copy = std::make_shared<const Call>(*call);
  if (!calls_.Start(session_id, call)) {
    Log(ctx, nullptr, "StartCall", __LINE__,
        "StartCall(): session_id: " + session_id + " already in progress, bailing", LogLevel_Error);
    return;
  }
  pool_->PushTask(ctx, [this, copy](const std::shared_ptr<Context>& worker_ctx) {
    sendPKPBackground(worker_ctx, *copy);
  });
  // Taken out first: the host may end the call, and drop what it queued,
  // from a line of its handling.
  const auto queued = calls_.TakeQueued(session_id, GetClock()->MonotonicTime());
  if (!queued) return;
  Log(ctx, nullptr, "StartCall", __LINE__, "handling queued PKP", LogLevel_Info);
  handleOnCall(ctx, call, "StartCall",
               [pkp = *queued](Call& on, const std::shared_ptr<Context>& here) {
                 on.HandleQueuedPKP(here, pkp);
               });
}

void Runner::handleOnCall(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Call>& call,
                          const std::string& operation,
                          std::function<void(Call&, const std::shared_ptr<Context>&)> handle) {
  call->InTurn([ctx, call, operation, handle = std::move(handle)] {
    const std::shared_ptr<Context> here = forTheRunningThread(ctx);
    try {
      handle(*call, here);
    } catch (...) {
      call->ReportError(here, ExceptionToErrorDesc(operation, std::current_exception()));
    }
  });
}

void Runner::sendPKPBackground(const std::shared_ptr<Context>& ctx, const Call& call) {
  try {
    const TraceLogger trace(ctx, "", this, __func__, __LINE__);
    PKPPoster(GCtx(), this).Post(ctx, call);
  } catch (...) {
    try {
      call.ReportError(ctx, ExceptionToErrorDesc("sendPKPBackground", std::current_exception()));
    } catch (...) {
      // A refused report (the manager is shut down) has nowhere else to go.
    }
  }
}

void Runner::OnRecvUserMessage(const std::string& call_session_id,
                               const std::vector<std::uint8_t>& message) {
  inTurn([this, call_session_id, message] {
    const EntryCall call(lifecycle_);
    try {
      if (!isInited()) return;
      const auto ctx = mainThreadCtx();
      const TraceLogger trace(ctx, "", this, "OnRecvUserMessage", __LINE__);
      try {
        recvUserMessage(ctx, call_session_id, message);
      } catch (...) {
        reportErr(ctx, call_session_id,
                  ExceptionToErrorDesc("OnRecvUserMessage", std::current_exception()));
      }
    } catch (...) {
      // Nothing reaches the host.
    }
  });
}

void Runner::recvUserMessage(const std::shared_ptr<Context>& ctx, const std::string& session_id,
                             const std::vector<std::uint8_t>& message) {
  const auto payload =
      protoParseFromString<::phone::SendUserMessagePayload>(bytesToProtoBytes(message));
  if (payload.has_pkp()) {
    // Queued before the line, so that a StartCall from inside it takes the
    // pack up.
    switch (calls_.Queue(session_id, payload.pkp(), GetClock()->MonotonicTime())) {
      case CallTable::Early::kQueued:
        Log(ctx, nullptr, "OnRecvUserMessage", __LINE__,
            "queuing PKP received before call started", LogLevel_Info);
        return;
      case CallTable::Early::kSessionEnded:
        Log(ctx, nullptr, "OnRecvUserMessage", __LINE__,
            "dropping PKP received after its call ended: session_id: " + session_id,
            LogLevel_Info);
        return;
      case CallTable::Early::kCallOn:
        break;
    }
  }
  const std::shared_ptr<Call> call = activeCall(session_id);
  handleOnCall(ctx, call, "OnRecvUserMessage",
               [payload](Call& on, const std::shared_ptr<Context>& here) {
                 on.OnRecvUserMessage(here, payload);
               });
}

void Runner::OnSendPKPResult(const std::string& session_id, const CallEnd& posted_for,
                             const ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>& result) {
  try {
    if (!isInited()) return;
    const auto ctx = mainThreadCtx();
    const TraceLogger trace(ctx, std::string("is_result: ") + (result.is_result() ? "1" : "0"),
                            this, __func__, __LINE__);
    // The post of a call the host has ended is nothing of a call that is on,
    // even one started again under the same session id.
    if (posted_for.Ended()) {
      Log(ctx, nullptr, __func__, __LINE__, "the posted call has ended, result dropped",
          LogLevel_Info);
      return;
    }
    try {
      const std::shared_ptr<Call> call = activeCall(session_id);
      handleOnCall(ctx, call, "OnSendPKPResult",
                   [result](Call& on, const std::shared_ptr<Context>& here) {
                     on.OnSendPKPResult(here, result);
                   });
    } catch (...) {
      reportErr(ctx, session_id, ExceptionToErrorDesc("OnSendPKPResult", std::current_exception()));
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

void Runner::EndCall(const std::string& call_session_id) {
  inTurn([this, call_session_id] {
    const EntryCall call(lifecycle_);
    if (isInited()) endCall(call_session_id);
  });
}

void Runner::endCall(const std::string& call_session_id) {
  try {
    const auto ctx = mainThreadCtx();
    const TraceLogger trace(ctx, "", this, "EndCall", __LINE__);
    try {
      // A declined call was never started: its partner's pack goes all the
      // same, before the missing call is reported, and so does one that
      // comes after this. A method of the call may still be on the stack
      // (the host ends it from one of its callbacks): its own hold frees it
      // once it returns.
      const std::shared_ptr<Call> ended = calls_.End(call_session_id, GetClock()->MonotonicTime());
      if (ended == nullptr) throw InternalError(1, "no active call", kNoActiveCall);
      ended->End();
    } catch (...) {
      reportErr(ctx, call_session_id, ExceptionToErrorDesc("EndCall", std::current_exception()));
    }
  } catch (...) {
    // Nothing reaches the host.
  }
}

ErrorOrResult<std::string> Runner::GetCallerSecurityCode(const std::string& call_session_id) {
  const EntryCall call(lifecycle_);
  try {
    // Behind an Uninit (and the Init after it) still waiting, the code would
    // be of a call of the life about to go: the query answers as the phone
    // down, rather than waiting for a life that cannot answer it now.
    if (!isInited() || PublicCall::StepPending(this)) return ErrorDesc(1, "not inited");
    const auto ctx = mainThreadCtx();
    try {
      const std::shared_ptr<Call> held = activeCall(call_session_id);
      std::string code = held->GetCallerSecurityCode(ctx);
      // Ended from a line of the query: the code is of no call any more.
      if (held->Ended()) throw InternalError(1, "no active call", kNoActiveCall);
      return code;
    } catch (...) {
      const ErrorDesc error =
          ExceptionToErrorDesc("GetCallerSecurityCode", std::current_exception());
      Log(ctx, nullptr, __func__, __LINE__, "failed to get security code: " + error.get_error_msg(),
          LogLevel_Error);
      return error;
    }
  } catch (...) {
    return ErrorDesc(1, "an unexpected error has occurred during GetCallerSecurityCode");
  }
}

void Runner::reportErr(const std::shared_ptr<Context>& ctx, const std::string& session_id,
                       const ErrorDesc& error) {
  try {
    Log(ctx, nullptr, "reportErr", __LINE__,
        "session_id: " + session_id + " err: " + error.printf(), LogLevel_Error);
    manager_->EmplaceOrRunTask<OnCallKeyErrorTask>(ctx, session_id, error);
  } catch (...) {
    // A refused report (the manager is shut down) has nowhere else to go.
  }
}

}  // namespace jexobase::phone
