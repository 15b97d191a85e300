#include "telemetry/telemetry.h"

#include <optional>
#include <utility>

#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/held_reports.h"
#include "core/log_level.h"
#include "core/proto_bytes.h"
#include "raradiver/event_posting.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"

namespace jexobase {

namespace {

void setUserID(raradiver::v1::UserID* target, const std::string& uid) { target->set_uid(uid); }

void setMeetingUserID(raradiver::v1::MeetingUserID* target, const MeetingUserID& id) {
  target->set_id(bytesToProtoBytes(id));
}

void setMeetingUUID(raradiver::v1::MeetingUUID* target, const std::string& uuid) {
  target->set_uuid(uuid);
}

}  // namespace

Telemetry::Telemetry(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "Telemetry"),
      pool_(Contextified::GetLog(), Contextified::GetManager(), Context::NONE, 1) {}

Telemetry::~Telemetry() = default;

// The lines are handed over without the mutex: on a main-thread context they
// reach the host at once, and the host may call back in.
void Telemetry::Start(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopped_) return;
    pool_.Start("Telemetry");
    started_ = true;
  }
  Log(ctx, nullptr, __func__, __LINE__, "starting telemetry", LogLevel_Info);
}

void Telemetry::Stop(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (!started_) return;
    started_ = false;
  }
  Log(ctx, nullptr, __func__, __LINE__, "stopping telemetry", LogLevel_Info);
  pool_.Stop();
}

void Telemetry::queue(const std::shared_ptr<Context>& ctx, const char* operation,
                      std::string posting_line, std::string error_prefix, FillEvent fill) {
  // An event outlives the call that queues it, a peer's request among
  // them: it starts from a clone, which none of the caller's cancels reach,
  // and which holds nothing of the caller's reports.
  std::shared_ptr<Context> event_ctx = ctx->Clone();
  event_ctx->HoldReportsIn(nullptr);
  // What a read's run reports waits for its outcome: a run a rotation
  // overtook reports nothing. The held event keeps this object only while
  // its owner does: replaced meanwhile, the object takes no more events.
  const std::shared_ptr<HeldReports> held = ctx->ReportHold();
  const std::weak_ptr<Telemetry> self = weak_from_this();
  if (held && !self.expired() &&
      held->Hold([self, event_ctx, operation, posting_line, error_prefix, fill] {
        if (const std::shared_ptr<Telemetry> telemetry = self.lock()) {
          telemetry->post(event_ctx, operation, posting_line, error_prefix, fill);
        }
      })) {
    return;
  }
  post(std::move(event_ctx), operation, std::move(posting_line), std::move(error_prefix),
       std::move(fill));
}

void Telemetry::post(std::shared_ptr<Context> event_ctx, const char* operation,
                     std::string posting_line, std::string error_prefix, FillEvent fill) {
  // The future is dropped: after Stop the pool refuses the task (and logs
  // that), and the event is lost.
  pool_.PushTask(std::move(event_ctx), [this, operation, posting_line = std::move(posting_line),
                                error_prefix = std::move(error_prefix),
                                fill = std::move(fill)](const std::shared_ptr<Context>& task_ctx) {
    Log(task_ctx, nullptr, operation, __LINE__, posting_line, LogLevel_Info);
    try {
      raradiver::v1::PostEventRequest request = NewPostEventRequest();
      fill(request);
      // Stop cancels the context of the running task; the post runs on a
      // clone with a canceler of its own so that an event already being
      // posted still reaches the server, like the ones queued behind it.
      // Only an owner that closes its request layer ends a post that cannot
      // be answered any more.
      GetJBClient()->PostEvent(task_ctx->Clone(), request);
    } catch (const ContextCanceledException&) {
      Log(task_ctx, nullptr, "operator()", __LINE__,
          std::string(operation) + ": event abandoned, the request layer is closed", LogLevel_Info);
    } catch (const std::exception& e) {
      Log(task_ctx, nullptr, "operator()", __LINE__, error_prefix + e.what(), LogLevel_Error);
    }
  });
}

void Telemetry::QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                      const std::string& meeting_uuid,
                                      const std::vector<HeartbeatFailureServerReason>& reasons) {
  queue(ctx, __func__, "posting heartbeat failure event", "error posting heartbeat event: ",
        [this, own, meeting_uuid, reasons](raradiver::v1::PostEventRequest& request) {
          auto* event = request.mutable_heartbeat_failure();
          for (const HeartbeatFailureServerReason reason : reasons) {
            event->add_server_reasons(static_cast<uint32_t>(reason));
          }
          setMeetingUUID(event->mutable_meeting_uuid(), meeting_uuid);
          setMeetingUserID(event->mutable_meeting_userid(), own);
          setUserID(event->mutable_uid(), GCtx()->GetUID());
        });
}

void Telemetry::QueueLeaderChange(const std::shared_ptr<Context>& ctx,
                                  const MeetingUserID& new_leader, const MeetingUserID& poster,
                                  const std::string& meeting_uuid) {
  queue(ctx, __func__, "posting leader change event", "error posting leader change event: ",
        [new_leader, poster, meeting_uuid](raradiver::v1::PostEventRequest& request) {
          auto* event = request.mutable_leader_change();
          setMeetingUserID(event->mutable_new_leader_userid(), new_leader);
          setMeetingUUID(event->mutable_meeting_uuid(), meeting_uuid);
          setMeetingUserID(event->mutable_poster_meeting_userid(), poster);
        });
}

void Telemetry::QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                 const std::string& meeting_uuid, const bool& locked) {
  queue(ctx, __func__, "posting lock the meeting event", "error posting lock the meeting event: ",
        [this, own, meeting_uuid, locked](raradiver::v1::PostEventRequest& request) {
          auto* event = request.mutable_lock_meeting();
          setMeetingUserID(event->mutable_meeting_userid(), own);
          setMeetingUUID(event->mutable_meeting_uuid(), meeting_uuid);
          setUserID(event->mutable_uid(), GCtx()->GetUID());
          event->set_locked(locked);
        });
}

void Telemetry::QueueRejectParticipant(const std::shared_ptr<Context>& ctx,
                                       const MeetingUserID& poster, const MeetingUserID& rejected,
                                       const std::string& meeting_uuid) {
  queue(ctx, __func__, "posting reject participant event",
        "error posting reject participant event: ",
        [this, poster, rejected, meeting_uuid](raradiver::v1::PostEventRequest& request) {
          auto* event = request.mutable_reject_participant();
          setMeetingUserID(event->mutable_meeting_userid(), poster);
          setMeetingUUID(event->mutable_meeting_uuid(), meeting_uuid);
          setUserID(event->mutable_uid(), GCtx()->GetUID());
          setMeetingUUID(event->mutable_reject_meeting_uuid(), rejected.toString());
        });
}

void Telemetry::QueueUnexpectedError(const std::shared_ptr<Context>& ctx,
                                     const MeetingUserID& poster, const UserID& associated_uid,
                                     const MeetingUserID& associated_participant,
                                     const std::string& meeting_uuid,
                                     const raradiver::v1::UnexpectedErrorTyp& type,
                                     const std::exception_ptr& exception) {
  // Serialised on the caller's thread: the caller may still rethrow and read
  // the exception object while the event waits in the queue. A failure is
  // reported by the task, like a failed post.
  std::optional<raradiver::v1::Exception> serialized;
  std::exception_ptr serialize_failure;
  try {
    serialized = serializeException(exception);
  } catch (...) {
    serialize_failure = std::current_exception();
  }
  queue(ctx, __func__, "posting unexpected error event: " + std::to_string(type),
        "error posting unexpected error event: ",
        [this, poster, associated_uid, associated_participant, meeting_uuid, type, serialized,
         serialize_failure](raradiver::v1::PostEventRequest& request) {
          if (serialize_failure) std::rethrow_exception(serialize_failure);
          auto* event = request.mutable_unexpected_error_event();
          setUserID(event->mutable_poster_uid(), GCtx()->GetUID());
          setMeetingUserID(event->mutable_poster_meeting_userid(), poster);
          event->mutable_associated_uid()->set_id(associated_uid);
          setMeetingUserID(event->mutable_associated_meeting_userid(), associated_participant);
          setMeetingUUID(event->mutable_meeting_uuid(), meeting_uuid);
          event->set_type(type);
          *event->mutable_exception() = *serialized;
        });
}

void Telemetry::QueueGuestRetrySuccess(const std::shared_ptr<Context>& ctx, const UserID&) {
  queue(ctx, __func__, "posting guest retry success event",
        "error posting guest retry success event: ",
        [this](raradiver::v1::PostEventRequest& request) {
          setUserID(request.mutable_guest_retry_success()->mutable_uid(), GCtx()->GetUID());
        });
}

void Telemetry::QueueMKChallengeFailure(const std::shared_ptr<Context>& ctx,
                                        const MeetingUserID& own, const std::string& meeting_uuid) {
  queue(ctx, __func__, "posting mk challenge failure", "error posting mk challenge failure event: ",
        [this, own, meeting_uuid](raradiver::v1::PostEventRequest& request) {
          auto* event = request.mutable_mk_challenge_failure();
          setMeetingUserID(event->mutable_meeting_userid(), own);
          setMeetingUUID(event->mutable_meeting_uuid(), meeting_uuid);
          setUserID(event->mutable_uid(), GCtx()->GetUID());
        });
}

raradiver::v1::Exception Telemetry::serializeException(const std::exception_ptr& exception) {
  return ExceptionRecord(exception);
}

}  // namespace jexobase
