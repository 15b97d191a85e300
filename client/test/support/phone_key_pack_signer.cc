#include "support/phone_key_pack_signer.h"

#include <stdexcept>
#include <string>

#include "core/protocol_constants.h"
#include "phone/call.h"
#include "phone/encryption_key_sig_material.h"
#include "raradiver/phone_call_binding.h"
#include "raradiver/signature_bytes.h"
#include "support/phone_test_context.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

KeyPackSpec KeyPackSpecFor(const phone::Call& call, const PhoneTestContext& side,
                           const TestServerKey& server_key, int64_t lifespan_start,
                           int64_t lifespan_end) {
  const auto key = call.get_ephemeral_encryption_key_view().PublicKey();
  // The spec points to the side's device key and to the server key, so both must outlive it; the
  // ids and the ephemeral key are held as strings of its own.
  return KeyPackSpec{side.gctx.GetUID(),    side.gctx.GetHardwareID(),
                     call.get_session_id(), std::string(key.begin(), key.end()),
                     &side.device_key,      &server_key,
                     lifespan_start,        lifespan_end};
}

::phone::ParticipantKeyPack SignedKeyPack(const KeyPackSpec& spec) {
  ::phone::ParticipantKeyPack pkp;

  const jexobox::signing::PublicKey device_public_key = spec.device_key->PublicSigningKey();
  ::phone::DeviceKeyAnnouncement* device = pkp.mutable_device_key_announcement();
  *device->mutable_transport() = phoneCallBindingTransport(device_public_key);
  // The request is built from the transport already stored in the pack, so that field must be
  // filled first.
  const raradiver::v1::PhoneCallBindingRequestWOOF request =
      phoneCallBindingRequestWoof(device->transport(), spec.uid, spec.hwid, spec.session_id);
  const jexobox::signing::DetachedSig device_sig =
      SignPhoneCallBindingRequest(request, *spec.device_key);
  device->set_device_sig(DetachedSigToBytes(device_sig));
  // The binding takes in the device signature, so the device signs before the server does.
  const raradiver::v1::PhoneCallBindingWOOF binding = phoneCallBindingWoof(
      request, device_sig, spec.lifespan_start, spec.lifespan_end, spec.server_key->PublicKey());
  device->set_server_sig(
      DetachedSigToBytes(spec.server_key->Sign(CtxPhoneCallBindingWOOF, WoofDigest(binding))));
  // These must be the same two values that went into the binding, or the pack would state a
  // lifespan that the server key did not sign.
  device->mutable_lifespan()->set_start(spec.lifespan_start);
  device->mutable_lifespan()->set_end(spec.lifespan_end);

  ::phone::EncryptionKeyAnnouncement* encryption = pkp.mutable_encryption_key_announcement();
  encryption->mutable_sigmat_transport()->set_public_key(spec.ephemeral_public_key);
  // The signed material ties the ephemeral key to the session, user, hardware id and device key.
  // It reads the key from the pack, so set_public_key comes first.
  const ::phone::EncryptionKeyAnnouncementSigMaterial material = phone::encryptionKeySigMaterial(
      encryption->sigmat_transport(), spec.session_id, spec.uid, spec.hwid, device_public_key);
  encryption->set_sig(DetachedSigToBytes(
      spec.device_key->Sign(CtxStrEncryptionKeyAnnouncementSig, WoofDigest(material))));
  return pkp;
}

::phone::SendUserMessagePayload PkpPayload(const ::phone::ParticipantKeyPack& pkp) {
  ::phone::SendUserMessagePayload payload;
  *payload.mutable_pkp() = pkp;
  return payload;
}

std::vector<std::uint8_t> EarlyKeyPackMessage() {
  ::phone::ParticipantKeyPack pkp;
  // The mutable accessor marks the announcement as present although it is empty; without it the
  // pack would have no content at all.
  pkp.mutable_device_key_announcement();
  const std::string bytes = PkpPayload(pkp).SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> EarlyKeyPackMessage(std::size_t pack_bytes) {
  ::phone::ParticipantKeyPack pkp;
  std::string& padding =
      *pkp.mutable_device_key_announcement()->mutable_transport()->mutable_spare_bytes();
  // Each tag and length prefix grows with what it frames: shrink the
  // padding until the whole pack comes out at the size asked for.
  padding.assign(pack_bytes, 'p');
  while (pkp.ByteSizeLong() > pack_bytes) padding.pop_back();
  // Some sizes cannot be met: when a framed length drops from 128 to 127, its prefix also shrinks
  // from two bytes to one, so the pack loses two bytes at once and can step over the target.
  if (pkp.ByteSizeLong() != pack_bytes) {
    throw std::invalid_argument("no stand-in pack of " + std::to_string(pack_bytes) + " bytes");
  }
  // The size asked for is that of the pack alone; the payload adds its own tag and length, so the
  // message is longer.
  const std::string bytes = PkpPayload(pkp).SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

::phone::SendUserMessagePayload AckPayload(bool acked) {
  ::phone::SendUserMessagePayload payload;
  // The acknowledgement is present in the payload even when acked is false.
  payload.mutable_ack_pkp()->set_acked(acked);
  return payload;
}

}  // namespace jexobase::testing
