// The verification of the partner's key pack: the key server's binding of
// the partner's device key to this call, then the device key's signature
// over the call's ephemeral key.

#include <exception>
#include <string>

#include "core/protocol_constants.h"
#include "core/trace_logger.h"
#include "phone/call.h"
#include "phone/encryption_key_sig_material.h"
#include "raradiver/phone_call_binding.h"
#include "raradiver/signature_bytes.h"
#include "transport/i_server_keys.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::phone {

void Call::verifyPartnerPKP(const std::shared_ptr<Context>& ctx,
                            const ::phone::ParticipantKeyPack& pkp) {
  TraceLogger trace(ctx, "", this, __func__, __LINE__);
  steps_.CheckInStep(__func__);
  const SigningKeyVerifyingOnly device_key =
      verifyPartnerPKPDevice(ctx, pkp.device_key_announcement());
  verifyPartnerPKPEncryption(ctx, device_key, pkp.encryption_key_announcement());
  has_verified_partner_pkp_ = true;
}

SigningKeyVerifyingOnly Call::verifyPartnerPKPDevice(
    const std::shared_ptr<Context>& ctx, const ::phone::DeviceKeyAnnouncement& announcement) const {
  jexobox::signing::PublicKey device_public_key{};
  jexobox::util::check_length_and_copy(device_public_key,
                                       announcement.transport().device_public_key().key(),
                                       "from_string: PublicKey k");

  // Who and which call the binding is for comes from this call, never from
  // the announcement: a pack made for another user, device or call fails.
  const raradiver::v1::PhoneCallBindingRequestWOOF request = phoneCallBindingRequestWoof(
      announcement.transport(), partner_.get_uid(), partner_.get_hwid(), session_id_);
  const jexobox::signing::DetachedSig device_sig = DetachedSigFromBytes(announcement.device_sig());
  try {
    VerifyPhoneCallBindingRequest(request, device_sig);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to verify device key self sig: ") + e.what(), LogLevel_Error);
    throw;
  }

  // The lifespan's start only selects the server keys that may have signed.
  const int64_t start = announcement.lifespan().start();
  const int64_t end = announcement.lifespan().end();
  try {
    GetServerKeys()->VerifyServerSignature(
        ctx, CtxPhoneCallBindingWOOF, PhoneCallBindingDigester(request, device_sig, start, end),
        DetachedSigFromBytes(announcement.server_sig()), start);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("verifying server signature error: ") + e.what(), LogLevel_Error);
    throw;
  }
  return SigningKeyVerifyingOnly(device_public_key);
}

void Call::verifyPartnerPKPEncryption(
    const std::shared_ptr<Context>& ctx, const SigningKeyVerifyingOnly& device_key,
    const ::phone::EncryptionKeyAnnouncement& announcement) const {
  const ::phone::EncryptionKeyAnnouncementSigMaterial material =
      encryptionKeySigMaterial(announcement.sigmat_transport(), session_id_, partner_.get_uid(),
                               partner_.get_hwid(), device_key.PublicKey());
  try {
    device_key.Verify(CtxStrEncryptionKeyAnnouncementSig, WoofDigest(material),
                      DetachedSigFromBytes(announcement.sig()));
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to verify encryption key sig: ") + e.what(), LogLevel_Error);
    throw;
  }
}

}  // namespace jexobase::phone
