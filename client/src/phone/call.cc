#include "phone/call.h"

#include <stdexcept>
#include <utility>

#include "runtime/global_context.h"

namespace jexobase::phone {

// PLACEHOLDER: implemented by the call's task; the constructors and
// accessors work so that the poster can be built against them.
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
    : Contextified(other.GCtx()),
      LabelingLogger(other),
      me_(other.me_),
      partner_(other.partner_),
      ephemeral_encryption_key_(other.ephemeral_encryption_key_.Clone()),
      session_id_(other.session_id_),
      is_caller_(other.is_caller_) {}

Call::~Call() = default;

void Call::HandleQueuedPKP(const std::shared_ptr<Context>&, const ::phone::ParticipantKeyPack&) {
  throw std::logic_error("PLACEHOLDER");
}
void Call::OnRecvUserMessage(const std::shared_ptr<Context>&,
                             const ::phone::SendUserMessagePayload&) {
  throw std::logic_error("PLACEHOLDER");
}
void Call::OnSendPKPResult(const std::shared_ptr<Context>&,
                           const ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>&) {
  throw std::logic_error("PLACEHOLDER");
}
std::string Call::GetCallerSecurityCode(const std::shared_ptr<Context>&) {
  throw std::logic_error("PLACEHOLDER");
}

Participant Call::get_me() const { return me_; }
Participant Call::get_partner() const { return partner_; }
std::string Call::get_session_id() const { return session_id_; }
bool Call::is_caller() const { return is_caller_; }
const ICurve25519PublicKeyGetter& Call::get_ephemeral_encryption_key_view() const {
  return ephemeral_encryption_key_;
}

}  // namespace jexobase::phone
