#include "meeting/meeting_adapter.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/client_exception.h"
#include "core/exception_to_error_desc.h"
#include "core/frame_object_check.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/library_thread.h"
#include "core/proto_message_version_exception.h"
#include "core/public_call.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/i_device_key_poster.h"
#include "identity/i_idp_manager.h"
#include "meeting/i_meeting_list.h"
#include "meeting/meeting.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "runtime/common_tasks.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/message_version.h"
#include "util/bool_text.h"
#include "util/run_with_report_callback_err.h"

namespace jexobase {
namespace {

constexpr int kIdpAttestationSharingErrorCode = 30001;
constexpr int kNoDeviceKeyErrorCode = 2002;
constexpr int kOwnerGoneErrorCode = 1;

std::string bit(bool value) { return value ? "1" : "0"; }

GlobalContext* userContextOf(std::shared_ptr<Meeting> const& meeting) {
  if (meeting == nullptr) {
    throw InternalError(1, "MeetingAdapter: meeting is a nullptr", EXT_CODE_NONE);
  }
  return meeting->GCtx();
}
}  // namespace

MeetingAdapter::MeetingAdapter(DeviceKeyProvider* device_key_provider,
                               std::shared_ptr<Meeting> meeting,
                               std::shared_ptr<LifecycleLink> owner, IMeetingList* list)
    : Contextified(userContextOf(meeting)),
      LabelingLogger(userContextOf(meeting)->GetLog(), "MeetingAdapter"),
      meeting_(std::move(meeting)),
      device_key_provider_(device_key_provider),
      owner_(std::move(owner)),
      list_(list) {}

MeetingAdapter::OwnerHold MeetingAdapter::holdOwner() {
  OwnerHold hold{weak_from_this().lock(), true, nullptr};
  if (owner_ != nullptr) {
    hold.use = owner_->TryHold();
    hold.alive = hold.use != nullptr;
  }
  // The calls asked on one of the library's threads come first, now that
  // the host calls the meeting on a thread of its own.
  if (hold.Alive()) CarryOutLeftCalls();
  return hold;
}

void MeetingAdapter::CarryOutLeftCalls() {
  if (LibraryThread::Current()) return;
  std::vector<std::function<void()>> left;
  {
    const std::lock_guard<std::mutex> lock(left_calls_mutex_);
    left.swap(left_calls_);
  }
  for (const auto& steps : left) steps();
}

void MeetingAdapter::onAHostThread(std::function<void()> steps) {
  if (!LibraryThread::Current()) {
    const auto owner = holdOwner();
    if (owner.Alive()) steps();
    return;
  }
  const auto owner = holdOwner();
  if (owner.Alive()) leaveForAHostThread(std::move(steps));
}

void MeetingAdapter::leaveForAHostThread(std::function<void()> steps) {
  {
    const std::lock_guard<std::mutex> lock(left_calls_mutex_);
    left_calls_.push_back(std::move(steps));
  }
  if (list_ != nullptr) list_->OnCallsLeftForAHostThread();
}

void MeetingAdapter::dropWhenLeftForGood() {
  if (list_ != nullptr && meeting_->LeftForGood()) list_->OnLeftForGood(*this);
}

ErrorDesc MeetingAdapter::ownerGoneError() {
  return ErrorDesc(kOwnerGoneErrorCode, "the meeting's facade is destroyed");
}

MeetingAdapter::~MeetingAdapter() = default;

void MeetingAdapter::HostReleased() {
  if (owner_ == nullptr) return;
  const std::unique_ptr<Lifecycle::Use> use = owner_->TryHold();
  if (use == nullptr) return;
  // Its lines wait for a Heartbeat: this may be any thread.
  const FrameObjectScope for_the_facade(owner_->Object());
  const auto ctx = Context::NewAnyThreadContext(Context::JB_MEETING);
  runGuarded(ctx, "HostReleased", [&] { meeting_->HostReleased(ctx); });
  // Cut off from its app, the meeting has nothing to hand its work to and no
  // handle left to leave it by: its threads end at the host's next call on a
  // thread of its own. Never here: the release may come on any thread, the
  // meeting's own included, or from inside a host's lock.
  // An unjoined meeting goes with its last reference, and these steps with it.
  if (meeting_->LeftForGood()) return;
  leaveForAHostThread([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retireNow();
  });
}

void MeetingAdapter::retireNow() {
  auto const ctx = mainThreadCtx();
  log(ctx, "HostReleased", __LINE__, "retiring meeting: " + meeting_desc().printf(), LogLevel_Info);
  runWithReportErr(ctx, "HostReleased", [&] { meeting_->Retire(ctx); });
  dropWhenLeftForGood();
}

std::shared_ptr<Meeting> MeetingAdapter::GetMeeting() const { return meeting_; }

DeviceKey MeetingAdapter::GetDeviceKey() const {
  if (device_key_provider_ == nullptr) {
    throw ClientException(kNoDeviceKeyErrorCode,
                          std::string("GetDeviceKey") + ": " + "no device key provider",
                          EXT_CODE_NONE);
  }
  return device_key_provider_->GetDeviceKey();
}

std::shared_ptr<Context> MeetingAdapter::mainThreadCtx() const {
  // The meeting's work is its facade's, whichever thread the host calls it
  // on and though the facade is gone: the facade's gate is the one its
  // frames must pass.
  std::optional<FrameObjectScope> for_the_facade;
  if (owner_ != nullptr) for_the_facade.emplace(owner_->Object());
  if (device_key_provider_ != nullptr) {
    return device_key_provider_->MainCtxAllowNoDeviceKey(Context::JB_MEETING);
  }
  return Context::NewMainThreadContext(Context::JB_MEETING);
}

MeetingDesc MeetingAdapter::meeting_desc() const { return meeting_->GetMeetingDesc(); }

void MeetingAdapter::log(std::shared_ptr<Context> const& ctx, std::string const& func, int line,
                         std::string const& msg, LogLevel level) const {
  Log(ctx, nullptr, func, line, msg, level);
}

void MeetingAdapter::reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& error) const {
  try {
    if (GCtx()->HasJa()) GetManager()->PushTask(ctx, std::make_unique<OnJexobaseErrorTask>(error));
    log(ctx, "reportErr", __LINE__, error.printf(), LogLevel_Error);
    log(ctx, "reportErr", __LINE__, error.printf(), LogLevel_Default);
  } catch (...) {
    // The error sink of the host boundary: nothing may leave it.
  }
}

bool MeetingAdapter::runWithReportErr(std::shared_ptr<Context> const& ctx,
                                      std::string const& operation,
                                      std::function<void()> const& body) const {
  // The meeting's own take-down is no failure: the host is told nothing.
  bool taken_down = false;
  auto const unless_taken_down = [&] {
    try {
      body();
    } catch (...) {
      if (!IsTakeDown(std::current_exception())) throw;
      taken_down = true;
      log(ctx, operation, __LINE__, "ended by the meeting's take-down", LogLevel_Info);
    }
  };
  const bool ran = runWithReportCallbackErr(
      ctx, operation, unless_taken_down,
      [this](std::shared_ptr<Context> const& c, ErrorDesc const& e) { reportErr(c, e); });
  return ran && !taken_down;
}

std::optional<ErrorDesc> MeetingAdapter::runGuarded(std::shared_ptr<Context> const& ctx,
                                                    std::string const& operation,
                                                    std::function<void()> const& body) const {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    // The host's own call learns it failed; a take-down is no failure to log.
    ErrorDesc error = ExceptionToErrorDesc(operation, std::current_exception());
    log(ctx, operation, __LINE__, error.printf(), FailureLogLevel(std::current_exception()));
    return error;
  }
}

// Reported operations.

int MeetingAdapter::OnBulletinBoardPost(BulletinBoardItem const& item) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return -1;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnBulletinBoardPost", __LINE__,
      "category: " + item.category + " " + meeting_desc().printf() + " " + item.author.printf(),
      LogLevel_Info);
  int result = -1;
  runWithReportErr(ctx, "OnBulletinBoardPost", [&] {
    try {
      BulletinBoardItem const stripped = checkAndStripVersion(item);
      result =
          meeting_->OnBulletinBoardPost(ctx, stripped.author, stripped.category, stripped.payload);
    } catch (ProtoMessageVersionException const& e) {
      log(ctx, "OnBulletinBoardPost", __LINE__,
          "Ignoring BB post from " + item.author.printf_short() +
              " because of bad version: " + e.what(),
          LogLevel_Error);
    }
  });
  return result;
}

void MeetingAdapter::OnBulletinBoardItemsReady(std::string const& category) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnBulletinBoardItemsReady", __LINE__,
      "category: " + category + " " + meeting_desc().printf(), LogLevel_Info);
  runWithReportErr(ctx, "OnBulletinBoardItemsReady", [&] {
    try {
      meeting_->OnBulletinBoardItemsReady(ctx, category);
    } catch (ProtoMessageVersionException const& e) {
      log(ctx, "OnBulletinBoardItemsReady", __LINE__,
          "Ignoring OnBulletinBoardItemsReady " + category + ": " + e.what(), LogLevel_Info);
    }
  });
}

void MeetingAdapter::OnMeetingValueChanged(std::string const& key,
                                           std::vector<std::uint8_t> const& value) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnMeetingValueChanged", __LINE__,
      "key: " + key + ", size(bytes): " + std::to_string(value.size()), LogLevel_Debug);
  runWithReportErr(ctx, "OnMeetingValueChanged", [&] {
    try {
      meeting_->OnMeetingValueChanged(ctx, key, checkAndStripVersion(value));
    } catch (ProtoMessageVersionException const& e) {
      log(ctx, "OnMeetingValueChanged", __LINE__,
          std::string("Ignoring MeetingValue entry because of bad version: ") + e.what(),
          LogLevel_Info);
    }
  });
}

void MeetingAdapter::OnMeetingValueDeleted(std::string const& key) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnMeetingValueDeleted", __LINE__, "key: " + key, LogLevel_Debug);
  runWithReportErr(ctx, "OnMeetingValueDeleted",
                   [&] { meeting_->OnMeetingValueDeleted(ctx, key); });
}

void MeetingAdapter::Join(MeetingParticipant const& self) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "Join", __LINE__, "meeting: " + meeting_desc().printf() + " me: " + self.printf(),
      LogLevel_Info);
  // A meeting its host let go of may hold the instance this Join takes over:
  // it is retired first, so that nothing of it runs under the instance's
  // marks once they are lifted.
  if (list_ != nullptr) list_->CarryOutLeftCalls();
  // Held before the meeting's threads start: the host may drop it once
  // joined.
  if (list_ != nullptr) list_->OnJoin(*this);
  runWithReportErr(ctx, "Join", [&] { meeting_->Join(ctx, self); });
  // A failed Join leaves the meeting for good.
  dropWhenLeftForGood();
}

void MeetingAdapter::Leave() {
  const PublicCall call;
  // On one of the library's threads (a web request) the leave would stop
  // the meeting's worker from what may be that very worker, run the host's
  // queue beside its main thread and hand it lines off its own threads: it
  // waits for the host's next call of the meeting on a thread of its own,
  // or for the facade's take-down, which retires the meeting.
  onAHostThread([this] { leaveNow(); });
}

void MeetingAdapter::leaveNow() {
  auto const ctx = mainThreadCtx();
  log(ctx, "Leave", __LINE__, "meeting: " + meeting_desc().printf(), LogLevel_Info);
  runWithReportErr(ctx, "Leave", [&] {
    meeting_->Leave(ctx);
    dropCachedDeviceKey(ctx);
  });
  dropWhenLeftForGood();
}

void MeetingAdapter::dropCachedDeviceKey(std::shared_ptr<Context> const& ctx) {
  InitUserPersistentAuthOptions const options = GetInitAuthOptions();
  if (options.is_guest_retry || !(options.is_ephemeral || options.is_anonymous)) return;
  if (device_key_provider_ == nullptr) {
    // Without a provider this adapter never held the user's key, so there
    // is no entry of its own to drop.
    log(ctx, "Leave", __LINE__, "no device key provider, no device key cache entry to remove",
        LogLevel_Info);
    return;
  }
  log(ctx, "Leave", __LINE__, "removing device key cache entry", LogLevel_Info);
  GetDeviceKeyPoster()->ClearCache(ctx, *device_key_provider_);
}

// The lock is the host's main thread's to change.
void MeetingAdapter::SyncLockServerState(bool locked) {
  const PublicCall call;
  onAHostThread([this, locked] {
    auto const ctx = mainThreadCtx();
    log(ctx, "SyncLockServerState", __LINE__,
        meeting_desc().printf() + " is_locked: " + bit(locked), LogLevel_Info);
    runWithReportErr(ctx, "SyncLockServerState",
                     [&] { meeting_->SyncMeetingLockServerState(ctx, locked); });
  });
}

void MeetingAdapter::SetLock(bool locked) {
  const PublicCall call;
  onAHostThread([this, locked] {
    auto const ctx = mainThreadCtx();
    log(ctx, "SetLock", __LINE__, meeting_desc().printf() + " is_locked: " + bit(locked),
        LogLevel_Info);
    runWithReportErr(ctx, "SetLock", [&] { meeting_->SetMeetingLock(ctx, locked); });
  });
}

void MeetingAdapter::OnParticipantJoin(MeetingParticipant const& participant) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnParticipantJoin", __LINE__,
      "meeting: " + meeting_desc().printf() + " mp: " + participant.printf(), LogLevel_Debug);
  runWithReportErr(ctx, "OnParticipantJoin",
                   [&] { meeting_->OnParticipantJoin(ctx, participant); });
}

void MeetingAdapter::OnParticipantLeave(MeetingParticipant const& participant,
                                        ParticipantLeftReason const& reason) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnParticipantLeave", __LINE__,
      "meeting: " + meeting_desc().printf() + " mp: " + participant.printf_short() +
          " reason: " + std::to_string(static_cast<long long>(reason)),
      LogLevel_Debug);
  runWithReportErr(ctx, "OnParticipantLeave",
                   [&] { meeting_->OnParticipantLeft(ctx, participant, reason); });
}

void MeetingAdapter::OnParticipantProfileUpdate(MeetingParticipant const& participant) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "OnParticipantProfileUpdate", __LINE__,
      meeting_desc().printf() + " " + participant.printf(), LogLevel_Debug);
  runWithReportErr(ctx, "OnParticipantProfileUpdate",
                   [&] { meeting_->OnParticipantProfileUpdate(ctx, participant); });
}

void MeetingAdapter::SetOption(MeetingOptionType const& option, bool value) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "SetOption", __LINE__,
      meeting_desc().printf() + " option_type=" + std::to_string(static_cast<long long>(option)) +
          "; value=" + boolText(value),
      LogLevel_Info);
  runWithReportErr(ctx, "SetOption", [&] { meeting_->SetMeetingOption(ctx, option, value); });
}

void MeetingAdapter::SetLeader(MeetingParticipant const& leader) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  log(ctx, "SetLeader", __LINE__, meeting_desc().printf() + " " + leader.printf(), LogLevel_Info);
  runWithReportErr(ctx, "SetLeader", [&] { meeting_->SetLeader(ctx, leader); });
}

ParticipantInfo MeetingAdapter::GetParticipantInfo() {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return {};
  auto const ctx = mainThreadCtx();
  log(ctx, "GetParticipantInfo", __LINE__, meeting_desc().printf(), LogLevel_Debug);
  ParticipantInfo result;
  runWithReportErr(ctx, "GetParticipantInfo", [&] { result = meeting_->GetParticipantInfo(ctx); });
  return result;
}

// Guarded operations.

ErrorOrResult<std::string> MeetingAdapter::GetMeetingLeaderSecurityCode() {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  log(ctx, "GetMeetingLeaderSecurityCode", __LINE__,
      "GetMeetingLeaderSecurityCode: " + meeting_desc().printf(), LogLevel_Debug);
  std::string code;
  if (auto error = runGuarded(ctx, "GetMeetingLeaderSecurityCode",
                              [&] { code = meeting_->GetLeaderSecurityCode(ctx); })) {
    return *error;
  }
  log(ctx, "GetMeetingLeaderSecurityCode", __LINE__, "code: " + code, LogLevel_Debug);
  return code;
}

std::shared_ptr<aesgcm::IE2EEMeetingCrypto> MeetingAdapter::GetE2EEMeetingCrypto() {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return {};
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "GetE2EEMeetingCrypto", __LINE__);
  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto;
  runGuarded(ctx, "GetE2EEMeetingCrypto", [&] { crypto = meeting_->GetE2EEMeetingCrypto(); });
  return crypto;
}

void MeetingAdapter::InitiateMCMCryptoSession(std::uint64_t const& crypto_session_id) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "InitiateMCMCryptoSession", __LINE__);
  runGuarded(ctx, "InitiateMCMCryptoSession",
             [&] { meeting_->InitiateMCMCryptoSession(ctx, crypto_session_id); });
}

void MeetingAdapter::EndMCMCryptoSession(std::uint64_t const& crypto_session_id) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return;
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "EndMCMCryptoSession", __LINE__);
  runGuarded(ctx, "EndMCMCryptoSession",
             [&] { meeting_->EndMCMCryptoSession(ctx, crypto_session_id); });
}

ErrorOrResult<std::nullptr_t> MeetingAdapter::ExtractMeetingKeyFromMCMMessage(
    MeetingKey& key, std::uint32_t& generation, std::uint64_t& delay, std::string const& message) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "ExtractMeetingKeyFromMCMMessage",
                          __LINE__);
  ErrorOrResult<std::nullptr_t> result = nullptr;
  if (auto error = runGuarded(ctx, "ExtractMeetingKeyFromMCMMessage", [&] {
        result = meeting_->ExtractMeetingKeyFromMCMMessage(ctx, key, generation, delay, message);
      })) {
    return *error;
  }
  return result;
}

namespace {

// The conference manager names no participant with an empty meeting user id.
std::optional<MeetingParticipant> confMgrParticipant(MeetingParticipant const& participant) {
  if (participant.meeting_user_id.empty()) return std::nullopt;
  return participant;
}

}  // namespace

ErrorOrResult<std::uint32_t> MeetingAdapter::EncryptForConfMgr(
    std::string& out, std::string const& a, std::string const& b, std::uint32_t c,
    MeetingParticipant const& participant) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "EncryptForConfMgr", __LINE__);
  ErrorOrResult<std::uint32_t> result = 0u;
  if (auto error = runGuarded(ctx, "EncryptForConfMgr", [&] {
        result = meeting_->EncryptForConfMgr(ctx, out, a, b, c, confMgrParticipant(participant));
      })) {
    return *error;
  }
  return result;
}

bool MeetingAdapter::DecryptForConfMgr(std::string& out, std::string const& a, std::string const& b,
                                       std::uint32_t c, std::uint32_t const& generation,
                                       MeetingParticipant const& participant) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return false;
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "DecryptForConfMgr", __LINE__);
  bool result = false;
  runGuarded(ctx, "DecryptForConfMgr", [&] {
    result =
        meeting_->DecryptForConfMgr(ctx, out, a, b, c, generation, confMgrParticipant(participant));
  });
  return result;
}

ErrorOrResult<MeetingKey> MeetingAdapter::GetMeetingKey(std::uint32_t const& generation) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx,
                          meeting_desc().printf() + " gen: " + hexEncodeIntWithPrefix(generation),
                          this, "GetMeetingKey", __LINE__);
  MeetingKey key;
  if (auto error = runGuarded(ctx, "GetMeetingKey",
                              [&] { key = meeting_->GetMeetingKey(ctx, generation); })) {
    return *error;
  }
  return key;
}

ErrorOrResult<std::uint32_t> MeetingAdapter::GetLatestMeetingKeyGeneration() {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  TraceLogger const trace(ctx, meeting_desc().printf(), this, "GetLatestMeetingKeyGeneration",
                          __LINE__);
  std::uint32_t generation = 0;
  if (auto error = runGuarded(ctx, "GetLatestMeetingKeyGeneration",
                              [&] { generation = meeting_->GetLatestMeetingKeyGeneration(); })) {
    return *error;
  }
  return generation;
}

ErrorOrResult<MeetingKey> MeetingAdapter::GetPairwiseMeetingKey(MeetingParticipant const& partner) {
  const PublicCall call;
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  log(ctx, "GetPairwiseMeetingKey", __LINE__,
      meeting_desc().printf() + " partner: " + partner.printf(), LogLevel_Debug);
  MeetingKey key;
  if (auto error = runGuarded(ctx, "GetPairwiseMeetingKey",
                              [&] { key = meeting_->GetPairwiseMeetingKey(ctx, partner); })) {
    return *error;
  }
  return key;
}

// Identity attestations.

ErrorOrResult<std::nullptr_t> MeetingAdapter::ShareIDPAttestation(
    bool show_profile_name, bool show_email, std::string const& idp_access_token,
    std::string const& idp_id_token) {
  const PublicCall call;
  return handleIDPAttestationSharing(true, show_profile_name, show_email, idp_access_token,
                                     idp_id_token);
}

ErrorOrResult<std::nullptr_t> MeetingAdapter::UnshareIDPAttestation() {
  const PublicCall call;
  return handleIDPAttestationSharing(false, false, false, {}, {});
}

ErrorOrResult<std::nullptr_t> MeetingAdapter::handleIDPAttestationSharing(
    bool share, bool show_profile_name, bool show_email, std::string const& idp_access_token,
    std::string const& idp_id_token) {
  std::string const op = "handleIDPAttestationSharing";
  const auto owner = holdOwner();
  if (!owner.Alive()) return ownerGoneError();
  auto const ctx = mainThreadCtx();
  try {
    // The tokens are secrets: only their lengths are logged.
    TraceLogger const trace(
        ctx,
        "meeting: " + meeting_desc().printf_short() + " share_attestation: " + boolText(share) +
            " show_profile_name: " + boolText(show_profile_name) +
            " show_email: " + boolText(show_email) +
            " len(idp_access_token): " + std::to_string(idp_access_token.size()) +
            " len(idp_id_token): " + std::to_string(idp_id_token.size()),
        this, op, __LINE__);
    if (share && idp_access_token.empty()) {
      throw ClientException(kIdpAttestationSharingErrorCode,
                            op + ": " + "idp_access_token cannot be empty", EXT_CODE_NONE);
    }
    if (!GCtx()->HasIdpInitOptions()) {
      throw ClientException(kIdpAttestationSharingErrorCode,
                            op + ": " + "IDP init auth options are not set", EXT_CODE_NONE);
    }
    if (share) {
      const std::shared_ptr<IIdpManager> idp = GCtx()->GetIdpManager();
      idp->SetIdpAccessToken(idp_access_token);
      idp->SetIdpIDToken(idp_id_token);
    }
    meeting_->SetIdentityAttestationSettings(ctx, share, show_email, show_profile_name);
    return nullptr;
  } catch (...) {
    return ExceptionToErrorDesc(op, std::current_exception());
  }
}

// Plain getters.

// The host's interface names the own participant's id in this meeting.
MeetingUserID MeetingAdapter::GetUserID() {
  const PublicCall call;
  return meeting_->GetMe().meeting_user_id;
}

MeetingDesc MeetingAdapter::GetMeetingDesc() {
  const PublicCall call;
  return meeting_desc();
}

}  // namespace jexobase
