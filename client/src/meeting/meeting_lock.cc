#include <exception>
#include <memory>
#include <string>

#include "api/user_id.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/internal_error.h"
#include "core/protocol_constants.h"
#include "core/require_main_thread.h"
#include "core/take_down.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/post_to_user.h"
#include "meeting/rejection_signature.h"
#include "runtime/manager.h"
#include "telemetry/telemetry.h"

namespace jexobase {

namespace {

constexpr auto kExtCodeNotFromLeader = static_cast<InternalErrorExtendedCode>(95);

}  // namespace

void Meeting::SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked) {
  RequireMainThread(*ctx, "SetMeetingLock", __LINE__);
  if (!joined()) return;
  worker_.PushTask(ctx, [this, locked](const std::shared_ptr<Context>& wctx) {
    try {
      lpl_->SetMeetingLock(wctx, locked);
      GetTelemetry()->QueueLockMeeting(wctx, getMe().meeting_user_id, desc_.meeting_uuid, locked);
    } catch (const TakeDown&) {
      // The meeting's leave ends the request: no unexpected error.
      throw;
    } catch (const std::exception& e) {
      Log(wctx, nullptr, "SetMeetingLock", __LINE__,
          std::string("unable to process SetMeetingLock: ") + e.what(), LogLevel_Error);
      GetTelemetry()->QueueUnexpectedError(wctx, getMe().meeting_user_id, UserID(), MeetingUserID(),
                                           desc_.meeting_uuid, raradiver::v1::UE_LTM,
                                           std::make_exception_ptr(std::exception()));
    }
  });
}

void Meeting::SyncMeetingLockServerState(const std::shared_ptr<Context>& ctx, bool locked) {
  RequireMainThread(*ctx, "SyncMeetingLockServerState", __LINE__);
  if (!joined()) return;
  worker_.PushTask(ctx, [this, locked](const std::shared_ptr<Context>& wctx) {
    try {
      lpl_->OnServerMeetingLockChanged(wctx, locked);
    } catch (const std::exception& e) {
      Log(wctx, nullptr, "SyncMeetingLockServerState", __LINE__,
          std::string("unable to process SyncMeetingLockServerState: ") + e.what(),
          FailureLogLevel(std::current_exception()));
    }
  });
}

void Meeting::sendMeetingRejection(const std::shared_ptr<Context>& ctx,
                                   const MeetingParticipant& participant) {
  const auto request =
      SignRejection<client::MeetingRejectionSigMaterial, client::MeetingRejectionRequest>(
          ctx->GetDeviceKey(), CtxStrMeetingRejectionMaterial);
  const MeetingParticipant me = getMe();
  PostMessageToUser(ctx, *GetManager(), app_, desc_, me, kBulletinBoardCategoryMeetingRejection,
                    request, participant);
  GetTelemetry()->QueueRejectParticipant(ctx, me.meeting_user_id, participant.meeting_user_id,
                                         desc_.meeting_uuid);
}

namespace {

// A refusal counts only when the leader this participant knows, and not this
// participant itself, sent it, and only while it answers something this
// participant asked: its bytes name no meeting and no participant, so one
// carried to a member that asked nothing would refuse it all the same.
void requireAnswerFromLeader(bool sender_is_leader, lpl::Runner& list,
                             const std::shared_ptr<Context>& ctx) {
  if (!sender_is_leader) {
    throw InternalError(1, "rejection message not from leader", kExtCodeNotFromLeader);
  }
  if (!list.AwaitsLeadersAnswer(ctx)) {
    throw InternalError(1, "rejection message answers nothing this participant asked",
                        EXT_CODE_NONE);
  }
}

// The host is told that this participant cannot take part once the refusal
// verifies under the device key of the leader's verified key pack; a bad
// signature raises and the host is told nothing.
template <typename Material, typename Refusal>
ErrorDesc verifiedRefusal(const PKP& leader_pkp, const std::string& label, const Refusal& refusal,
                          const std::string& error) {
  VerifyRejection<Material>(leader_pkp.device_signing_key, label, refusal);
  return ErrorDesc(1, error);
}

}  // namespace

void Meeting::onBBMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& sender,
                                       const client::MeetingLockRejection& rejection) {
  requireAnswerFromLeader(checkThemLeader(sender), *lpl_, ctx);
  tellHostError(ctx, verifiedRefusal<client::MeetingLockRejectionSigMaterial>(
                         pkps_->GetForMeetingParticipant(ctx, sender),
                         CtxStrMeetingLockRejectionMaterial, rejection,
                         "Meeting is locked by host, unable to join."));
}

void Meeting::onBBMeetingRejection(const std::shared_ptr<Context>& ctx,
                                   const MeetingParticipant& sender,
                                   const client::MeetingRejectionRequest& request) {
  requireAnswerFromLeader(checkThemLeader(sender), *lpl_, ctx);
  tellHostError(ctx, verifiedRefusal<client::MeetingRejectionSigMaterial>(
                         pkps_->GetForMeetingParticipant(ctx, sender),
                         CtxStrMeetingRejectionMaterial, request,
                         "Unable to join, rejected by host."));
}

}  // namespace jexobase
