#include "identity/meeting_identities_manager.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "api/bulletin_board_filter.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/protobuf_parse_exception.h"
#include "core/protocol_constants.h"
#include "core/trace_logger.h"
#include "identity/dispatched_jobs.h"
#include "identity/i_idp_manager.h"
#include "identity/i_self_identity_callback.h"
#include "identity/i_user_ui_sender.h"
#include "identity/internal_verified_identity_attestation_data.h"
#include "identity/user_for_idp_verification.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/idp_attestation.pb.h"
#include "runtime/get_from_board_task.h"
#include "runtime/global_context.h"
#include "runtime/pipeliner.h"
#include "sigchain/sigchain_token.h"
#include "util/bool_text.h"
#include "util/fqdn.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase::identity {
namespace {

constexpr auto kExtCodeNoAttestation = static_cast<InternalErrorExtendedCode>(115);

ParticipantContactHistory noIdentityHistory() {
  ParticipantContactHistory history;
  history.history_status = ContactHistoryStatus::NO_IDENTITY;
  return history;
}

}  // namespace

MeetingIdentitiesManager::MeetingIdentitiesManager(const std::shared_ptr<Context>& ctx,
                                                   GlobalContext* gctx, IJexoMeetingApp* app,
                                                   IUserUISender& sender,
                                                   ISelfIdentityCallback* self_callback,
                                                   const MeetingDesc& meeting,
                                                   const MeetingParticipant& self)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingIdentitiesManager"),
      app_(app),
      sender_(sender),
      self_callback_(self_callback),
      meeting_(meeting),
      self_(self),
      wait_interval_ms_(100),
      pipeliner_width_(5),
      job_wait_minutes_(5),
      worker_ctx_(ctx->CloneToWorker()) {
  worker_ = std::make_unique<Thread>("contact_manager_worker",
                                     &MeetingIdentitiesManager::workerLoop, this);
}

MeetingIdentitiesManager::~MeetingIdentitiesManager() { Shutdown(worker_ctx_); }

void MeetingIdentitiesManager::ProcessParticipantInfo(const std::shared_ptr<Context>&,
                                                      const ParticipantInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pi_requests_.push_back(info);
  }
  GetClock()->cond_notify_one(&cv_);
}

void MeetingIdentitiesManager::Shutdown(const std::shared_ptr<Context>&) {
  std::call_once(shutdown_once_, [this] {
    // A pass waiting for its jobs or for the board wakes on the cancellation.
    worker_ctx_->Cancel();
    {
      std::lock_guard<std::mutex> lock(pass_ctx_mutex_);
      if (pass_ctx_) pass_ctx_->Cancel();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      should_shutdown_ = true;
    }
    GetClock()->cond_notify_one(&cv_);
    if (worker_->joinable()) worker_->join();
  });
}

bool MeetingIdentitiesManager::anyRequestsLocked() const {
  // The worker's own queues, read on the worker.
  return !pi_requests_.empty() || !local_requests_.empty() || !remote_requests_.empty();
}

void MeetingIdentitiesManager::workerLoop() {
  TraceLogger trace(worker_ctx_, "", this, "workerLoop", __LINE__);
  while (true) {
    worker_ctx_->ResetLogTrace();
    std::deque<ParticipantInfo> infos;
    bool condition = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition =
          GetClock()->cond_wait_for(&cv_, lock, std::chrono::milliseconds(wait_interval_ms_),
                                    [this] { return anyRequestsLocked() || should_shutdown_; });
      if (should_shutdown_) break;
      infos.swap(pi_requests_);
    }
    // The rest reads the board and calls the sender without the lock: the
    // host answers on its own thread, which may be queuing a snapshot.
    try {
      tick(std::move(infos), !condition);
    } catch (const std::exception& e) {
      Log(worker_ctx_, nullptr, "workerLoop", __LINE__,
          std::string("unable to run execute worker loop: ") + e.what(), LogLevel_Error);
    }
  }
}

bool MeetingIdentitiesManager::tick(std::deque<ParticipantInfo> infos, bool is_timeout) {
  if (infos.empty() && local_requests_.empty() && remote_requests_.empty()) return false;
  Log(worker_ctx_, nullptr, "tick", __LINE__,
      "waking up is_timeout=" + std::to_string(is_timeout ? 1 : 0) +
          "; pi requests=" + std::to_string(infos.size()) +
          "; local sigchain requests=" + std::to_string(local_requests_.size()) +
          "; remote sigchain requests=" + std::to_string(remote_requests_.size()),
      LogLevel_Debug);
  for (ParticipantInfo& info : infos) {
    filter_hidden_keyed_participants(worker_ctx_, info);
    queueToLoaders(worker_ctx_, info);
  }
  processQueues(worker_ctx_);
  return true;
}

void MeetingIdentitiesManager::filter_hidden_keyed_participants(const std::shared_ptr<Context>& ctx,
                                                                ParticipantInfo& info) {
  Log(ctx, nullptr, "filter_hidden_keyed_participants", __LINE__,
      "Filtering participants from " + std::to_string(info.keyed.size()) + " keyed (" +
          std::to_string(info.left.size()) + " left, " + std::to_string(info.kicked.size()) +
          " kicked)",
      LogLevel_Debug);
  std::vector<ParticipantInfoUser> shown;
  for (const auto& entry : info.keyed) {
    if ((entry.get_identity().get_id_visibility().raw & 1) != 0) {
      shown.push_back(entry);
      continue;
    }
    ParticipantInfoUserIdentity identity;
    identity.set_verification_status(ParticipantVerificationStatus::NO_IDENTITY);
    identity.set_contact_history(noIdentityHistory());
    sender_.SendUserIdentity(ctx, entry.get_participant(), identity, "");
  }
  info.keyed = std::move(shown);
  Log(ctx, nullptr, "filter_hidden_keyed_participants", __LINE__,
      "Filtered result: " + std::to_string(info.keyed.size()) + " keyed", LogLevel_Debug);
}

void MeetingIdentitiesManager::queueToLoaders(const std::shared_ptr<Context>& ctx,
                                              const ParticipantInfo& info) {
  TraceLogger trace(ctx,
                    "keyed:" + std::to_string(info.keyed.size()) +
                        ", left:" + std::to_string(info.left.size()) +
                        ", kicked:" + std::to_string(info.kicked.size()) +
                        ", total_keyed: " + std::to_string(info.total_keyed),
                    this, "queueToLoaders", __LINE__);
  for (const auto& entry : info.keyed) {
    processInitialLookups(ctx, std::make_unique<IdUser>(entry));
  }
  for (const auto* gone : {&info.left, &info.kicked}) {
    for (const auto& entry : *gone) {
      const Key key = entry.ToMapKey();
      local_requests_.erase(key);
      remote_requests_.erase(key);
      seen_ist_visibility_.erase(key);
    }
  }
}

void MeetingIdentitiesManager::processInitialLookups(const std::shared_ptr<Context>& ctx,
                                                     std::unique_ptr<IdUser> user) {
  constexpr const char* kFunc = "processInitialLookups";
  const std::string who = user->printf_short();
  Log(ctx, nullptr, kFunc, __LINE__, "Processing: " + who, LogLevel_Debug);
  try {
    std::optional<client::IdentitySharingToken> ist = getIdentitySharingToken(ctx, user->get_mp());
    if (!ist) {
      Log(ctx, nullptr, kFunc, __LINE__, "No IST. Discarding IdUser for now", LogLevel_Debug);
      Log(ctx, nullptr, kFunc, __LINE__, "setting verification status to NONE", LogLevel_Debug);
      user->identity.set_verification_status(ParticipantVerificationStatus::NO_IDENTITY);
      user->identity.set_contact_history(noIdentityHistory());
      completeUserVerification(ctx, std::move(user), std::nullopt);
      return;
    }
    user->ist = std::move(*ist);
    const auto& v = user->ist.id_visibility();
    const auto& shown = v.identifier();
    Log(ctx, nullptr, kFunc, __LINE__,
        std::string("Got IST: attestation: ") + boolText(v.share_attestation()) +
            " sigchain: " + boolText(v.share_sigchain()) +
            " email: " + boolText(shown.show_email()) + " name: " + boolText(shown.show_name()) +
            " adn: " + boolText(shown.show_adn()) + " idp: " + boolText(shown.show_idp_domain()),
        LogLevel_Debug);
    const Key key = user->get_mp().ToMapKey();
    const std::string serialized = v.SerializeAsString();
    auto seen = seen_ist_visibility_.find(key);
    if (seen != seen_ist_visibility_.end() && seen->second == serialized) {
      Log(ctx, nullptr, kFunc, __LINE__,
          "Already seen IST with these values, not queuing user load.", LogLevel_Debug);
      return;
    }
    seen_ist_visibility_[key] = serialized;
    user->need_idp = v.share_attestation();
    user->identity.set_contact_history(noIdentityHistory());
    if (!user->need_idp) {
      Log(ctx, nullptr, kFunc, __LINE__, "User shares no identity", LogLevel_Debug);
      user->identity.set_verification_status(ParticipantVerificationStatus::NO_IDENTITY);
      completeUserVerification(ctx, std::move(user), std::nullopt);
      return;
    }
    remote_requests_[key] = std::move(user);
  } catch (const ContextCanceledException&) {
    Log(ctx, nullptr, kFunc, __LINE__, "context canceled", LogLevel_Info);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, kFunc, __LINE__, "unable to process initial for " + who + "; " + e.what(),
        LogLevel_Info);
    // Still held unless a step after the hand-over failed.
    if (user) {
      completeUserVerification(ctx, std::move(user),
                               ExceptionToErrorDesc(kFunc, std::current_exception()));
    }
  }
}

std::optional<client::IdentitySharingToken> MeetingIdentitiesManager::getIdentitySharingToken(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  // The board read does not watch the context; a shut-down manager reads
  // nothing more.
  ctx->ThrowOnCanceled();
  BulletinBoardFilter filter;
  filter.category = &kBulletinBoardCategoryIdentitySharingToken;
  filter.author = &participant;
  const std::vector<BulletinBoardItem> items =
      GetFromBoardTask::RunSync(*GetManager(), *GetClock(), ctx, app_, meeting_, self_, filter);
  if (items.empty()) return std::nullopt;
  if (items.size() > 1) {
    Log(ctx, nullptr, "getIdentitySharingToken", __LINE__,
        "got more than one IST roster message from " + participant.printf(), LogLevel_Debug);
  }
  const auto& payload = items.front().payload;
  client::IdentitySharingToken ist;
  if (!ist.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    Log(ctx, nullptr, "getIdentitySharingToken", __LINE__,
        "failed to parse IST from: " + participant.printf() +
            " error: not a valid client.IdentitySharingToken",
        LogLevel_Error);
    return std::nullopt;
  }
  return ist;
}

std::shared_ptr<Context> MeetingIdentitiesManager::startPassContext() {
  std::lock_guard<std::mutex> lock(pass_ctx_mutex_);
  pass_ctx_ = worker_ctx_->Clone();
  // Shutdown may have cancelled worker_ctx_ before this pass's context
  // existed for it to cancel.
  if (worker_ctx_->IsCanceled()) pass_ctx_->Cancel();
  return pass_ctx_;
}

void MeetingIdentitiesManager::endPassContext() {
  std::lock_guard<std::mutex> lock(pass_ctx_mutex_);
  pass_ctx_.reset();
}

void MeetingIdentitiesManager::processQueues(const std::shared_ptr<Context>& ctx) {
  if (local_requests_.empty() && remote_requests_.empty()) return;
  TraceLogger trace(ctx,
                    "local: " + std::to_string(local_requests_.size()) +
                        " remote: " + std::to_string(remote_requests_.size()),
                    this, "processQueues", __LINE__);
  if (!local_requests_.empty()) {
    local_requests_.clear();
    Log(ctx, nullptr, "processQueues", __LINE__,
        "local queue wasn't empty (BUILD_FF_PHASE_2_MEETINGS is false)", LogLevel_Error);
    return;
  }

  const std::shared_ptr<Context> pass_ctx = startPassContext();
  DispatchedJobs jobs(*GetClock(), pass_ctx);
  Pipeliner pipeliner(pass_ctx, static_cast<std::uint64_t>(pipeliner_width_));
  std::exception_ptr failure;
  std::vector<Key> cut_off;
  try {
    for (auto& request : takeBatch()) {
      const Key key = request->get_mp().ToMapKey();
      jobs.Added(key);
      auto held = std::make_shared<std::unique_ptr<IdUser>>(std::move(request));
      pipeliner.Run([this, held, key, &jobs](const std::shared_ptr<Context>& job_ctx) {
        const DispatchedJobs::Ending ending(jobs, key);
        if (processRemote(job_ctx, std::move(*held))) jobs.Verified(key);
      });
    }
    cut_off = jobs.WaitFor(std::chrono::minutes(job_wait_minutes_));
    if (!cut_off.empty()) pass_ctx->Cancel();
  } catch (...) {
    failure = std::current_exception();
    pass_ctx->Cancel();
  }
  try {
    // Joins the job threads; a cut-off batch ends with the cancellation.
    pipeliner.Wait();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  endPassContext();
  // Only a verified token is seen for good: a later snapshot retries
  // whoever failed (a busy key server, a refused check), was cut off by the
  // wait or never ran, so that a failure once lifted is asked again.
  for (const auto& key : jobs.Unverified()) seen_ist_visibility_.erase(key);
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::unique_ptr<MeetingIdentitiesManager::IdUser>>
MeetingIdentitiesManager::takeBatch() {
  const auto limit = static_cast<std::size_t>(2 * pipeliner_width_);
  std::vector<std::unique_ptr<IdUser>> batch;
  // The own request first, so the local user learns its status early.
  if (auto own = remote_requests_.find(self_.ToMapKey()); own != remote_requests_.end()) {
    batch.push_back(std::move(own->second));
    remote_requests_.erase(own);
  }
  while (batch.size() < limit && !remote_requests_.empty()) {
    batch.push_back(std::move(remote_requests_.begin()->second));
    remote_requests_.erase(remote_requests_.begin());
  }
  return batch;
}

bool MeetingIdentitiesManager::processRemote(const std::shared_ptr<Context>& ctx,
                                             std::unique_ptr<IdUser> user) {
  return processRemoteNoSigchain(ctx, std::move(user));
}

bool MeetingIdentitiesManager::processRemoteNoSigchain(const std::shared_ptr<Context>& ctx,
                                                       std::unique_ptr<IdUser> user) {
  constexpr const char* kFunc = "processRemoteNoSigchain";
  const std::string who = user->user.printf_short();
  try {
    const auto& v = user->ist.id_visibility();
    raradiver::v1::GetIDPAttestationRequest req;
    req.mutable_uid()->set_uid(user->user.get_uid());
    const jexobox::signing::PublicKey device_key =
        EdDSAPublicKeyFromHex(user->user.get_device_public_key_hex());
    req.mutable_device_key()->set_key(std::string(device_key.begin(), device_key.end()));
    const MeetingUserID meeting_uid = user->user.get_meeting_uid();
    req.mutable_meeting_user_id()->set_id(std::string(meeting_uid.begin(), meeting_uid.end()));
    *req.mutable_id_visibility() = v;
    *req.mutable_meeting_token() = sigchain_utils::make_sigchain_token(
        raradiver::v1::SigchainToken::MEETING_TOKEN, hexEncodeUnchecked(user->ist.tag()));

    const raradiver::v1::GetIDPAttestationResponse res = GetJBClient()->GetAttestation(ctx, req);
    Log(ctx, nullptr, kFunc, __LINE__,
        std::string("Got attestation with idp domain req: <") +
            boolText(v.identifier().show_idp_domain()) + ">, res: <" + res.info().idp_domain() +
            ">",
        LogLevel_Debug);
    if (res.signed_attestation().serialized().empty()) {
      throw ClientException(
          1, std::string(kFunc) + ": need_idp is true but KeyServer didn't return an attestation",
          kExtCodeNoAttestation);
    }
    const FQDN idp_domain =
        FQDN::ParseWithErrMsg(res.info().idp_domain(), "participant's IDP domain is invalid");
    const FQDN adn = FQDN::ParseWithErrMsg(res.info().adn(), "participant's ADN is invalid");
    raradiver::v1::SignedIDPAttestation attestation;
    if (!attestation.ParseFromString(res.signed_attestation().serialized())) {
      throw ProtobufParseException("raradiver.v1.SignedIDPAttestation");
    }
    const UserForIdpVerificationWithoutSigchains verified_user(
        attestation, user->user.get_uid(), device_key, idp_domain, adn, res.info().email(),
        static_cast<std::uint32_t>(user->user.get_identity().get_id_info().cloud_id));
    const InternalVerifiedIdentityAttestationData result =
        GCtx()->GetIdpManager()->VerifyIAT(ctx, verified_user);
    // A job the dispatch gave up on reports nothing, even when it finished.
    ctx->ThrowOnCanceled();
    Log(ctx, nullptr, kFunc, __LINE__, "success! verified IAT for user " + who, LogLevel_Info);
    user->identity.set_identity_attestation_data(VerifiedIdentityAttestationData(
        result.name, result.email, adn.ToString(), result.iss, result.idp_type));
    user->identity.set_has_idp_attestation(true);
    user->identity.set_verification_status(ParticipantVerificationStatus::VERIFIED);
    completeUserVerification(ctx, std::move(user), std::nullopt);
    return true;
  } catch (const std::exception& e) {
    // A failure caused by the cancellation is no verdict on the participant.
    if (dynamic_cast<const ContextCanceledException*>(&e) != nullptr || ctx->IsCanceled()) {
      Log(ctx, nullptr, kFunc, __LINE__, "context canceled", LogLevel_Info);
      return false;
    }
    Log(ctx, nullptr, kFunc, __LINE__, "unable to process remote for: " + who + ": " + e.what(),
        LogLevel_Info);
    if (user) {
      completeUserVerification(ctx, std::move(user),
                               ExceptionToErrorDesc(kFunc, std::current_exception()));
    }
  }
  return false;
}

void MeetingIdentitiesManager::completeUserVerification(const std::shared_ptr<Context>& ctx,
                                                        std::unique_ptr<IdUser> user,
                                                        const std::optional<ErrorDesc>& error) {
  std::string reason;
  if (error) {
    reason = error->printf();
    Log(ctx, nullptr, "completeUserVerification", __LINE__,
        "identity verification failed: " + reason, LogLevel_Debug);
    user->identity.set_verification_status(ParticipantVerificationStatus::FAILED_VERIFICATION);
  }
  const MeetingParticipant participant = user->get_mp();
  sender_.SendUserIdentity(ctx, participant, user->identity, reason);
  if (self_callback_ != nullptr && participant == self_) {
    self_callback_->CurrentUserIdentityChanged(ctx, user->ist.id_visibility(), user->identity,
                                               error);
  }
}

}  // namespace jexobase::identity
