#include "support/test_key_pack.h"

#include "client/meeting.pb.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "meeting/pkps.h"
#include "raradiver/meeting_binding.h"
#include "raradiver/signature_bytes.h"
#include "runtime/message_version.h"
#include "util/meeting_value_key.h"
#include "util/sig_material_hashes.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {

TestKeyPackBuilder::TestKeyPackBuilder(const DeviceKey& device_key, const TestServerKey& server_key,
                                       const UserID& uid, const MeetingDesc& meeting,
                                       const MeetingParticipant& participant)
    : device_key_(device_key),
      server_key_(server_key),
      uid_(uid),
      meeting_(meeting),
      participant_(participant),
      pack_key_(device_key.PublicEncryptionKey()) {}

TestKeyPackBuilder& TestKeyPackBuilder::Lifespan(int64_t start, int64_t end) {
  start_ = start;
  end_ = end;
  return *this;
}

TestKeyPackBuilder& TestKeyPackBuilder::PackKey(
    const jexobox::encryption::asymmetric::PublicKey& key) {
  pack_key_ = key;
  return *this;
}

TestKeyPackBuilder& TestKeyPackBuilder::Identity(uint32_t cloud_id) {
  cloud_id_ = cloud_id;
  return *this;
}

client::ParticipantKeyPackP2 TestKeyPackBuilder::Build() const {
  const jexobox::signing::PublicKey signing_key = device_key_.PublicSigningKey();
  const auto request = meetingBindingRequestWoof(uid_, participant_, signing_key, meeting_);
  const auto self_sig = SignMeetingBindingRequest(request, device_key_);
  const auto server_sig = server_key_.Sign(
      CtxStrMeetingBindingWOOF,
      WoofDigest(meetingBindingWoof(request, self_sig, start_, end_, server_key_.PublicKey())));

  client::ParticipantKeyPackP2 key_pack;
  client::DeviceKeyAnnouncement& device = *key_pack.mutable_device_key_announcement();
  device.set_user_id(uid_);
  device.set_signing_public_key(signing_key.data(), signing_key.size());
  device.set_binding_request_signature(DetachedSigToBytes(self_sig));
  device.set_server_signature(DetachedSigToBytes(server_sig));
  device.mutable_lifespan()->set_start(start_);
  device.mutable_lifespan()->set_end(end_);

  client::EncryptionKeyAnnouncement& encryption = *key_pack.mutable_encryption_key_announcement();
  encryption.set_encryption_public_key(pack_key_.data(), pack_key_.size());
  encryption.set_signature(DetachedSigToBytes(device_key_.Sign(
      CtxStrEncryptionKeyAnnouncementSig,
      encKeyAnnounceAssociatedHash(meeting_, participant_, signing_key, pack_key_))));

  key_pack.set_hardware_id(participant_.hardware_id);
  key_pack.set_meeting_user_id(participant_.meeting_user_id.toString());
  key_pack.set_unique_id(participant_.unique_id);

  if (cloud_id_) {
    client::IdentityAnnouncement& identity =
        *key_pack.mutable_annex_1()->mutable_identity_announcement();
    identity.mutable_sig_material()->mutable_cloud_id()->set_id(*cloud_id_);
    identity.set_signature(DetachedSigToBytes(
        device_key_.Sign(CtxStrIdentityAnnouncementSig, WoofDigest(identity.sig_material()))));
    storeAnnex1Digest(key_pack);
  }
  return key_pack;
}

KeyPackMeetingValue::KeyPackMeetingValue(const client::ParticipantKeyPackP2& key_pack)
    : key(pkpHashToMeetingValueKey(ParticipantKeyPacks::MakeHash(key_pack))) {
  const std::string bytes = protoSerializeToString(key_pack);
  value = prependLatestVersion(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

BulletinBoardItem KeyPackMappingItem(const MeetingParticipant& author,
                                     const client::ParticipantKeyPackP2& key_pack) {
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(hashToProtoBytes(ParticipantKeyPacks::MakeHash(key_pack)));
  const std::string bytes = protoSerializeToString(mapping);
  return BulletinBoardItem(
      author, kBulletinBoardCategoryParticipantKeyPack,
      prependLatestVersion(std::vector<unsigned char>(bytes.begin(), bytes.end())));
}

}  // namespace jexobase::testing
