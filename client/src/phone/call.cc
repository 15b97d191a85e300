#include "phone/call.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/enum_names.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/trace_logger.h"
#include "phone/call_keys.h"
#include "phone/phone_tasks.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::phone {

namespace {

constexpr auto kNoPartnerKey = static_cast<InternalErrorExtendedCode>(96);
constexpr auto kSendPKPFailed = static_cast<InternalErrorExtendedCode>(97);

}  // namespace

Call::Call(GlobalContext* gctx, Participant me, Participant partner, std::string session_id,
           bool is_caller)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "phone::Call", "session_id:" + session_id),
      me_(std::move(me)),
      partner_(std::move(partner)),
      ephemeral_encryption_key_(Curve25519KeyPair::KeyGen()),
      session_id_(std::move(session_id)),
      is_caller_(is_caller) {}

Call::Call(const Call& other)
    : Contextified(other),
      LabelingLogger(other),
      me_(other.me_),
      partner_(other.get_partner()),
      ephemeral_encryption_key_(other.ephemeral_encryption_key_.Clone()),
      session_id_(other.session_id_),
      is_caller_(other.is_caller_),
      end_(other.end_) {}

Call::~Call() = default;

void Call::InTurn(std::function<void()> step) { steps_.Run(std::move(step)); }

void Call::End() { end_->End(); }

bool Call::Ended() const { return end_->Ended(); }

const std::shared_ptr<CallEnd>& Call::end() const { return end_; }

template <typename Task, typename... Args>
void Call::toHost(const std::shared_ptr<Context>& ctx, Args&&... args) const {
  if (Ended()) return;
  GetManager()->PushOrRunTask(
      ctx, untilCallEnded(end_, std::make_unique<Task>(std::forward<Args>(args)...)));
}

void Call::ReportError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) const {
  if (Ended()) return;
  Log(ctx, nullptr, "reportErr", __LINE__, "session_id: " + session_id_ + " err: " + error.printf(),
      LogLevel_Error);
  toHost<OnCallKeyErrorTask>(ctx, session_id_, error);
}

Participant Call::get_me() const { return me_; }

Participant Call::get_partner() const {
  const std::lock_guard<std::mutex> lock(partner_mutex_);
  return partner_;
}

std::string Call::get_session_id() const { return session_id_; }

bool Call::is_caller() const { return is_caller_; }

const ICurve25519PublicKeyGetter& Call::get_ephemeral_encryption_key_view() const {
  return ephemeral_encryption_key_;
}

bool Call::pkps_ready() const { return me_.get_pkp() && partner_.get_pkp(); }

bool Call::ready_for_crypt(const std::shared_ptr<Context>& ctx) const {
  const bool pkps = pkps_ready();
  Log(ctx, nullptr, __func__, __LINE__,
      "pkps_ready: " + to_string(pkps) +
          " has_partner_acked_pkp: " + to_string(has_partner_acked_pkp_) +
          " has_verified_partner_pkp: " + to_string(has_verified_partner_pkp_),
      LogLevel_Info);
  return pkps && has_partner_acked_pkp_ && has_verified_partner_pkp_;
}

void Call::HandleQueuedPKP(const std::shared_ptr<Context>& ctx,
                           const ::phone::ParticipantKeyPack& pkp) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  handlePKPMessage(ctx, pkp);
}

void Call::OnRecvUserMessage(const std::shared_ptr<Context>& ctx,
                             const ::phone::SendUserMessagePayload& payload) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  if (payload.has_pkp()) {
    handlePKPMessage(ctx, payload.pkp());
  } else if (payload.has_ack_pkp()) {
    handleAckPKPMessage(ctx, payload.ack_pkp());
  } else {
    Log(ctx, nullptr, __func__, __LINE__, "SendUserMessage does not have a valid message",
        LogLevel_Error);
  }
  checkAndMaybeGenerateCallKey(ctx);
}

void Call::handlePKPMessage(const std::shared_ptr<Context>& ctx,
                            const ::phone::ParticipantKeyPack& pkp) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  steps_.CheckInStep(__func__);
  if (me_.get_pkp()) {
    Log(ctx, nullptr, __func__, __LINE__, "our PKP is set, verifying partner PKP", LogLevel_Info);
    verifyPartnerPKP(ctx, pkp);
  } else {
    Log(ctx, nullptr, __func__, __LINE__,
        "our PKP is not set, deferring partner PKP verification until it is set", LogLevel_Info);
  }
  {
    const std::lock_guard<std::mutex> lock(partner_mutex_);
    partner_.set_pkp(pkp);
  }

  ::phone::SendUserMessagePayload ack;
  ack.mutable_ack_pkp()->set_acked(true);
  toHost<SendUserMessageTask>(ctx, session_id_, protoBytesToBytes(protoSerializeToString(ack)));
}

void Call::handleAckPKPMessage(const std::shared_ptr<Context>& ctx,
                               const ::phone::AckParticipantKeyPack& ack) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  steps_.CheckInStep(__func__);
  if (!ack.acked()) return;
  Log(ctx, nullptr, __func__, __LINE__, "partner acked our PKP", LogLevel_Info);
  has_partner_acked_pkp_ = true;
}

void Call::OnSendPKPResult(const std::shared_ptr<Context>& ctx,
                           const ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>& result) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  steps_.CheckInStep(__func__);
  if (!result.is_result()) {
    throw InternalError(1, "failed to send pkp: " + result.get_error().get_error_msg(),
                        kSendPKPFailed);
  }
  me_.set_pkp(result.get_result());

  const std::optional<::phone::ParticipantKeyPack> partner_pkp = partner_.get_pkp();
  if (!has_verified_partner_pkp_ && partner_pkp) {
    Log(ctx, nullptr, __func__, __LINE__, "partner PKP set but not verified, doing it now",
        LogLevel_Info);
    verifyPartnerPKP(ctx, *partner_pkp);
  } else {
    Log(ctx, nullptr, __func__, __LINE__,
        "skipping partner PKP verification: has: " + to_string(partner_pkp.has_value()) +
            " verified: " + to_string(has_verified_partner_pkp_),
        LogLevel_Info);
  }
  checkAndMaybeGenerateCallKey(ctx);
}

void Call::checkAndMaybeGenerateCallKey(const std::shared_ptr<Context>& ctx) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  if (!ready_for_crypt(ctx)) {
    Log(ctx, nullptr, __func__, __LINE__, "not ready for crypt yet", LogLevel_Info);
    return;
  }
  const std::optional<jexobox::encryption::asymmetric::PublicKey> partner_key =
      partner_.get_encryption_public_key();
  if (!partner_key) {
    throw InternalError(1, "inconsistent state, crypt ready but no partner public key",
                        kNoPartnerKey);
  }
  steps_.CheckInStep(__func__);
  if (keys_handed_for_ == partner_key) {
    Log(ctx, nullptr, __func__, __LINE__, "call key already established, nothing new",
        LogLevel_Info);
    return;
  }
  // The shared secret's type wipes itself; the two derived keys are wiped
  // here once the task holds its own copies.
  const jexobox::encryption::symmetric::SecretKey shared =
      ephemeral_encryption_key_.DiffieHellmanExchange(*partner_key);
  std::string own_key = deriveKey(shared, me_.get_uid(), me_.get_hwid(), session_id_);
  const jexobox::util::StringWiper own_key_wiper{&own_key};
  std::string partner_call_key =
      deriveKey(shared, partner_.get_uid(), partner_.get_hwid(), session_id_);
  const jexobox::util::StringWiper partner_key_wiper{&partner_call_key};

  keys_handed_for_ = partner_key;
  toHost<OnCallKeyEstabishedTask>(ctx, session_id_, own_key, partner_call_key);
  Log(ctx, nullptr, __func__, __LINE__, "call key established", LogLevel_Info);
}

std::string Call::GetCallerSecurityCode(const std::shared_ptr<Context>& ctx) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  const std::optional<jexobox::encryption::asymmetric::PublicKey> partner_key =
      get_partner().get_encryption_public_key();
  if (!partner_key) {
    throw InternalError(1, "unable to get security code, no partner info", EXT_CODE_NONE);
  }
  const jexobox::encryption::asymmetric::PublicKey own_key = ephemeral_encryption_key_.PublicKey();
  return is_caller_ ? callerSecurityCode(own_key, *partner_key, session_id_)
                    : callerSecurityCode(*partner_key, own_key, session_id_);
}

}  // namespace jexobase::phone
