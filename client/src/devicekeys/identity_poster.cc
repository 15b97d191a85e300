#include "devicekeys/identity_poster.h"

#include <exception>
#include <gsl/span>
#include <string>
#include <utility>
#include <vector>

#include "api/identity_attestation_post_result.h"
#include "client/meeting.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/enum_names.h"
#include "core/error_or_result.h"
#include "core/exception_to_error_desc.h"
#include "core/lines_after_lock.h"
#include "core/proto_serialize.h"
#include "core/trace_logger.h"
#include "devicekeys/identity_poster_tasks.h"
#include "identity/i_idp_manager.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "util/public_type_names.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

namespace {

constexpr auto kPosterState = static_cast<InternalErrorExtendedCode>(75);
constexpr auto kNoExtendedCode = static_cast<InternalErrorExtendedCode>(0);

ClientException posterError(int code, std::string const& step, std::string const& text) {
  return ClientException(code, step + ": " + text, kPosterState);
}

// The identifier part is left out unless something in it is shown, so that
// all-false settings give the empty message.
raradiver::v1::IdentityVisibility visibilityOf(IdentityPoster::VisibilitySettings const& settings) {
  raradiver::v1::IdentityVisibility visibility;
  if (!settings.share_attestation && !settings.show_email && !settings.show_name) {
    return visibility;
  }
  raradiver::v1::IdentifierVisibility& identifier = *visibility.mutable_identifier();
  if (settings.share_attestation) {
    visibility.set_share_attestation(true);
    identifier.set_show_adn(true);
    identifier.set_show_idp_domain(true);
  }
  if (settings.show_email) identifier.set_show_email(true);
  if (settings.show_name) identifier.set_show_name(true);
  return visibility;
}

}  // namespace

IdentityPoster::IdentityPoster(GlobalContext* gctx, WorkerThread& meeting_worker,
                               IJexoMeetingApp* app, MeetingDesc const& meeting_desc,
                               MeetingParticipant const& own_participant)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "IdentityPoster"),
      meeting_worker_(meeting_worker),
      app_(app),
      meeting_desc_(meeting_desc),
      own_participant_(own_participant) {}

IdentityPoster::~IdentityPoster() { jexobox::util::WipeString(&identity_sharing_key_); }

void IdentityPoster::Initialize(std::shared_ptr<Context> const& ctx,
                                raradiver::v1::IdentitySharingKey const& key,
                                CachedIDPAttestationTypes const& types) {
  std::string const& isk = key.key();
  Log(ctx, nullptr, __func__, __LINE__,
      "Got identity sharing key: len(isk)=" + std::to_string(isk.size()) +
          ", cached: " + types.printf(),
      LogLevel_Debug);
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!identity_sharing_key_.empty()) throw posterError(1, __func__, "already initialized");
  if (isk.empty()) {
    throw posterError(1, __func__, "cannot initialize with empty identity_sharing_key");
  }
  identity_sharing_key_ = isk;
  cached_types_ = types;
  if (next_) {
    lines.Log(__func__, __LINE__, "next_ is set already; pushing applySettingsTask",
              LogLevel_Debug);
    pushApplySettingsTask(ctx);
  }
}

bool IdentityPoster::IsInitialized() const {
  std::lock_guard<std::mutex> const lock(mutex_);
  return !identity_sharing_key_.empty();
}

void IdentityPoster::SetIdentityAttestationSettings(std::shared_ptr<Context> const& ctx,
                                                    bool share_attestation, bool show_email,
                                                    bool show_name) {
  LinesAfterLock lines(*this, ctx);
  std::optional<WorkerThreadPool::HelperToken> superseded;
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    superseded = setVisibilitySettingsLocked(ctx, lines, [&](VisibilitySettings& settings) {
      settings.share_attestation = share_attestation;
      settings.show_email = show_email;
      settings.show_name = show_name;
    });
  }
  // The cancelled thread's result is discarded by its stale request number;
  // a thread that has ended meanwhile is no longer found.
  if (superseded) meeting_worker_.CancelHelperThread(*superseded);
}

std::optional<WorkerThreadPool::HelperToken> IdentityPoster::setVisibilitySettingsLocked(
    std::shared_ptr<Context> const& ctx, LinesAfterLock& lines,
    std::function<void(VisibilitySettings&)> const& mutation) {
  bool const in_flight = next_.has_value();
  if (in_flight) {
    lines.Log(__func__, __LINE__, "task is already in flight, mutating next_", LogLevel_Debug);
  } else {
    next_ = published_;
  }
  mutation(*next_);
  ++request_num_;
  lines.Log(__func__, __LINE__, "current request num: " + std::to_string(request_num_),
            LogLevel_Debug);
  if (identity_sharing_key_.empty()) {
    lines.Log(__func__, __LINE__, "not pushing task (not initialized yet - isk is empty)",
              LogLevel_Debug);
  } else if (in_flight) {
    lines.Log(__func__, __LINE__, "not pushing task (already in flight)", LogLevel_Debug);
  } else {
    lines.Log(__func__, __LINE__, "pushing applySettingsTask", LogLevel_Debug);
    pushApplySettingsTask(ctx);
  }
  return post_thread_;
}

void IdentityPoster::pushApplySettingsTask(std::shared_ptr<Context> const& ctx) {
  meeting_worker_.PushTask(ctx,
                           [this](std::shared_ptr<Context> const& c) { applySettingsTask(c); });
}

void IdentityPoster::applySettingsTask(std::shared_ptr<Context> const& ctx) {
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!next_) throw posterError(1, __func__, "we are in task but next_ settings is none");
  std::int32_t const request_num = request_num_;
  lines.Log(__func__, __LINE__, "In task: request num: " + std::to_string(request_num),
            LogLevel_Debug);
  if (next_->share_attestation) {
    if (post_thread_) {
      throw posterError(1, __func__, "BUG: post_thread_ is not none (thread still in flight?)");
    }
    // The helper takes the lock first thing, so it cannot see post_thread_
    // before it is stored here.
    post_thread_ =
        meeting_worker_.PushThread(ctx, [this, request_num](std::shared_ptr<Context> const& c) {
          postIdentityAttestationThread(c, request_num);
        });
  } else {
    lines.Log(__func__, __LINE__,
              "share_attestation is false, generating new identity sharing token", LogLevel_Debug);
    publishSharingTokenLocked(ctx, lines);
  }
}

void IdentityPoster::postIdentityAttestationThread(std::shared_ptr<Context> const& ctx,
                                                   std::int32_t request_num) {
  TraceLogger const trace(
      ctx, "postIdentityAttestationThread request_num=" + std::to_string(request_num), this,
      __func__, __LINE__);
  bool success = false;
  std::optional<ErrorDesc> error;
  try {
    postIdentityAttestationThreadInner(ctx, request_num);
    success = true;
  } catch (ContextCanceledException const& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("cancel in inner: ") + e.what(),
        LogLevel_Debug);
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("error in inner: ") + e.what(),
        LogLevel_Error);
    error = ExceptionToErrorDesc(__func__, std::current_exception());
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__, "unknown error in inner", LogLevel_Error);
    error = ExceptionToErrorDesc(__func__, std::current_exception());
  }
  if (error) {
    Log(ctx, nullptr, __func__, __LINE__,
        "Failed to obtain identity attestation: " + error->printf(), LogLevel_Default);
    reportPostResult(ctx, error);
  }
  {
    std::lock_guard<std::mutex> const lock(mutex_);
    post_thread_.reset();
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "pushing finishApplySettingsTask, success: " + to_string(success), LogLevel_Debug);
  meeting_worker_.PushTask(ctx, [this, request_num, success](std::shared_ptr<Context> const& c) {
    finishApplySettingsTask(c, request_num, success);
  });
}

void IdentityPoster::postIdentityAttestationThreadInner(std::shared_ptr<Context> const& ctx,
                                                        std::int32_t request_num) {
  bool show_email = false;
  bool show_name = false;
  {
    LinesAfterLock lines(*this, ctx);
    std::lock_guard<std::mutex> const lock(mutex_);
    if (!isLatestRequestLocked(lines, __func__, __LINE__, request_num)) {
      lines.Log(__func__, __LINE__, "request race, exiting (another task will be queued)",
                LogLevel_Debug);
      return;
    }
    if (!next_) throw posterError(2, __func__, "next_ was none in thread");
    if (!next_->share_attestation)
      throw posterError(2, __func__, "share_attestation=false in thread");
    show_email = next_->show_email;
    show_name = next_->show_name;
  }
  ctx->ThrowOnCanceled();
  // The key and the cached types are written once, by Initialize, before any
  // helper thread starts; the call runs without the lock because it may take
  // long.
  IIdpManager::ObtainAndPostResult const result =
      GCtx()->GetIdpManager()->ObtainAndPostAttestationDeviceKeyOnly(
          ctx, own_participant_, identity_sharing_key_, show_email, show_name, cached_types_,
          nullptr);
  if (result == IIdpManager::ObtainAndPostResult::ACCOUNT_NOT_IN_IDP) {
    Log(ctx, nullptr, __func__, __LINE__, "ObtainAndPostAttestation* result: ACCOUNT_NOT_IN_IDP",
        LogLevel_Debug);
    throw ClientException(30001, "ObtainAndPostAttestation: non-success result: ACCOUNT_NOT_IN_IDP",
                          kNoExtendedCode);
  }
  Log(ctx, nullptr, __func__, __LINE__, "ObtainAndPostAttestation* result: SUCCESS",
      LogLevel_Debug);
}

void IdentityPoster::finishApplySettingsTask(std::shared_ptr<Context> const& ctx,
                                             std::int32_t request_num, bool success) {
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> const lock(mutex_);
  if (!isLatestRequestLocked(lines, __func__, __LINE__, request_num)) {
    lines.Log(__func__, __LINE__, "starting from scratch since there was a new request...",
              LogLevel_Debug);
    pushApplySettingsTask(ctx);
  } else if (success) {
    lines.Log(__func__, __LINE__, "generating new identity sharing token", LogLevel_Debug);
    publishSharingTokenLocked(ctx, lines);
  } else {
    lines.Log(__func__, __LINE__, "there was an error - keeping old identity sharing token",
              LogLevel_Debug);
    next_.reset();
  }
}

bool IdentityPoster::isLatestRequestLocked(LinesAfterLock& lines, char const* func, int line,
                                           std::int32_t request_num) const {
  lines.Log(func, line,
            "our request num: " + std::to_string(request_num) +
                ", this->request_num_:" + std::to_string(request_num_),
            LogLevel_Debug);
  return request_num == request_num_;
}

void IdentityPoster::publishSharingTokenLocked(std::shared_ptr<Context> const& ctx,
                                               LinesAfterLock& lines) {
  if (!next_) throw posterError(1, __func__, "next_ is none");
  published_ = *next_;
  next_.reset();
  client::IdentitySharingToken token;
  *token.mutable_id_visibility() = visibilityOf(published_);
  std::array<std::uint8_t, 32> const tag =
      SignIdentityVisibility(identity_sharing_key_, token.id_visibility());
  token.set_tag(tag.data(), tag.size());
  std::string const serialized = protoSerializeToString(token);
  lines.Log(__func__, __LINE__, "broadcasting identity sharing token...", LogLevel_Debug);
  GetManager()->EmplaceTask<PostISTTask>(
      ctx, app_, meeting_desc_, own_participant_,
      std::vector<std::uint8_t>(serialized.begin(), serialized.end()));
}

std::array<std::uint8_t, 32> IdentityPoster::SignIdentityVisibility(
    std::string const& key, raradiver::v1::IdentityVisibility const& visibility) {
  std::array<std::uint8_t, 32> const digest = WoofDigest(visibility);
  return jexobox::sha256::hmac_sha256(
      gsl::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(key.data()), key.size()),
      gsl::span<std::uint8_t const>(digest));
}

void IdentityPoster::CurrentUserIdentityChanged(std::shared_ptr<Context> const& ctx,
                                                raradiver::v1::IdentityVisibility const& visibility,
                                                ParticipantInfoUserIdentity const& identity,
                                                std::optional<ErrorDesc> const& error) {
  // The identities manager's threads must never see an exception.
  try {
    TraceLogger const trace(ctx, "CurrentUserIdentityChanged", this, __func__, __LINE__);
    // Compared without the lock: the lines and the result may reach the host
    // at once, and the host may call back in.
    VisibilitySettings published;
    {
      std::lock_guard<std::mutex> const lock(mutex_);
      published = published_;
    }
    Log(ctx, nullptr, __func__, __LINE__, "Got identity for current user: " + identity.printf(),
        LogLevel_Debug);
    if (!visibility.share_attestation()) {
      Log(ctx, nullptr, __func__, __LINE__, "identity doesn't have an attestation", LogLevel_Debug);
      return;
    }
    Log(ctx, nullptr, __func__, __LINE__,
        "identity attestation data: " + identity.get_identity_attestation_data().printf(),
        LogLevel_Debug);
    raradiver::v1::IdentifierVisibility const& shown = visibility.identifier();
    if (!published.share_attestation || published.show_email != shown.show_email() ||
        published.show_name != shown.show_name()) {
      Log(ctx, nullptr, __func__, __LINE__,
          "Current settings don't match identity: share_attestation: " +
              to_string(published.share_attestation) + ", show_email: " +
              to_string(published.show_email) + ", show_name: " + to_string(published.show_name),
          LogLevel_Debug);
      return;
    }
    if (error) {
      Log(ctx, nullptr, __func__, __LINE__, "Sending error result: " + error->printf(),
          LogLevel_Debug);
      reportPostResult(ctx, error);
      Log(ctx, nullptr, __func__, __LINE__,
          "Current user identity verification failed: " + error->printf(), LogLevel_Default);
    } else if (identity.get_verification_status() == ParticipantVerificationStatus::VERIFIED) {
      Log(ctx, nullptr, __func__, __LINE__, "Sending success", LogLevel_Debug);
      reportPostResult(ctx, std::nullopt);
    } else {
      Log(ctx, nullptr, __func__, __LINE__,
          "Unexpected status: " + to_string(identity.get_verification_status()), LogLevel_Error);
    }
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed: ") + e.what(), LogLevel_Error);
  } catch (...) {
    Log(ctx, nullptr, __func__, __LINE__, "failed with an unknown error", LogLevel_Error);
  }
}

void IdentityPoster::reportPostResult(std::shared_ptr<Context> const& ctx,
                                      std::optional<ErrorDesc> const& error) const {
  using Result = ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>;
  Result const result = error ? Result(*error) : Result(IdentityAttestationPostResult{});
  // A host that is gone cannot be told; the poster's own steps must go on.
  try {
    GetManager()->EmplaceOrRunTask<OnIdentityAttestationPostResultTask>(ctx, app_, meeting_desc_,
                                                                        own_participant_, result);
  } catch (std::exception const& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("result not delivered: ") + e.what(),
        LogLevel_Warning);
  }
}

}  // namespace jexobase
