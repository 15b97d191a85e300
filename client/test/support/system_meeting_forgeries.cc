#include "support/system_meeting_forgeries.h"

#include <utility>

#include "client/meeting.pb.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/lpl.h"
#include "meeting/pkps.h"
#include "raradiver/meeting_binding.h"
#include "raradiver/signature_bytes.h"
#include "runtime/message_version.h"
#include "support/test_key_pack.h"
#include "support/test_server_key.h"
#include "util/compression.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

constexpr std::int64_t kHour = 3600LL * 1'000'000'000LL;

// Makes `link` follow the link named `prev` (none when empty), its state's
// annex naming prev as a leader's does.
void chainOnto(client::LPLChainLink& link, std::string const& prev) {
  if (!prev.empty()) {
    link.mutable_prev()->set_hash_text(prev);
    link.mutable_state()->mutable_annex_1()->set_prev_link_hash(prev);
  }
  storeAnnex1Digest(*link.mutable_state());
}

std::string linkHash(client::LPLChainLink const& link) {
  return hexEncodeUnchecked(WoofDigest(link.state()));
}

// The link as the leader stores it: zlib, version byte in front.
std::vector<std::uint8_t> storedLinkValue(client::LPLChainLink const& link) {
  std::string const bytes = link.SerializeAsString();
  return prependLatestVersion(zlibDeflate(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

}  // namespace

std::vector<std::uint8_t> ForgeNextHeartbeat(std::vector<std::uint8_t> const& stored) {
  auto const bytes = checkAndStripVersion(stored);
  auto const genuine =
      protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  client::LPLHeartbeat forged = genuine;
  forged.mutable_data()->set_counter(genuine.data().counter() + 1);
  auto const digest = WoofDigest(genuine);
  forged.mutable_data()->mutable_annex_1()->set_previous_heartbeat_hash(
      std::string(digest.begin(), digest.end()));
  storeAnnex1Digest(*forged.mutable_data());
  forged.set_signature(std::string(64, '\x5a'));
  std::string const out = forged.SerializeAsString();
  return prependLatestVersion(std::vector<std::uint8_t>(out.begin(), out.end()));
}

ForgedList ForgeListSignedBy(MeetingDesc const& meeting, DeviceKey const& signer,
                             std::vector<std::uint8_t> const& key_pack, client::LPLState state,
                             std::string const& prev, std::uint32_t counter,
                             std::vector<std::uint8_t> const& previous,
                             std::int64_t monotonic_time) {
  auto const pack_bytes = checkAndStripVersion(key_pack);
  auto const pack = protoParseFromString<client::ParticipantKeyPackP2>(
      std::string(pack_bytes.begin(), pack_bytes.end()));
  std::string const pack_hash = hashToProtoBytes(ParticipantKeyPacks::MakeHash(pack));

  client::LPLChainLink link;
  state.set_leader_key_pack_hash(pack_hash);
  *link.mutable_state() = std::move(state);
  chainOnto(link, prev);
  std::string const link_hash = linkHash(link);

  client::LPLHeartbeat heartbeat;
  heartbeat.set_leader_key_pack_hash(pack_hash);
  client::LPLHeartbeatData& data = *heartbeat.mutable_data();
  data.mutable_tail()->set_hash_text(link_hash);
  data.set_counter(counter);
  data.set_version(link.state().version());
  data.set_key_sequence(0);
  client::LPLHeartbeatDataAnnex1& annex = *data.mutable_annex_1();
  annex.set_first_heartbeat(previous.empty());
  annex.set_monotonic_time(monotonic_time);
  if (!previous.empty()) {
    auto const previous_bytes = checkAndStripVersion(previous);
    auto const before = protoParseFromString<client::LPLHeartbeat>(
        std::string(previous_bytes.begin(), previous_bytes.end()));
    auto const digest = WoofDigest(before);
    annex.set_previous_heartbeat_hash(std::string(digest.begin(), digest.end()));
    data.set_key_sequence(before.data().key_sequence());
  }
  storeAnnex1Digest(data);

  // The binding names the signer as its key pack does.
  client::LPLHeartbeatSigMaterial material;
  client::LPLBinding& binding = *material.mutable_binding();
  binding.set_meeting_id(meeting.meeting_id);
  binding.set_meeting_uuid(meeting.meeting_uuid);
  binding.set_user_id(pack.device_key_announcement().user_id());
  binding.set_meeting_user_id(pack.meeting_user_id());
  binding.set_node_id(pack.unique_id());
  binding.set_device_id(pack.hardware_id());
  binding.set_signing_public_key(pack.device_key_announcement().signing_public_key());
  binding.set_encryption_public_key(pack.encryption_key_announcement().encryption_public_key());
  *material.mutable_data() = data;
  auto const signature = signer.Sign(CtxStrLPLSigMaterial, WoofDigest(material));
  heartbeat.set_signature(std::string(signature.begin(), signature.end()));

  std::string const heartbeat_bytes = heartbeat.SerializeAsString();
  return {lpl::Runner::linkKey(link_hash), storedLinkValue(link),
          prependLatestVersion(
              std::vector<std::uint8_t>(heartbeat_bytes.begin(), heartbeat_bytes.end()))};
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> SpliceLinkBefore(
    std::vector<std::uint8_t> const& stored, client::LPLState state) {
  auto const bytes = zlibInflate(checkAndStripVersion(stored));
  auto genuine =
      protoParseFromString<client::LPLChainLink>(std::string(bytes.begin(), bytes.end()));
  client::LPLChainLink fabricated;
  *fabricated.mutable_state() = std::move(state);
  chainOnto(fabricated, genuine.prev().hash_text());
  std::string const fabricated_hash = linkHash(fabricated);
  genuine.mutable_prev()->set_hash_text(fabricated_hash);
  return {{lpl::Runner::linkKey(fabricated_hash), storedLinkValue(fabricated)},
          {lpl::Runner::linkKey(linkHash(genuine)), storedLinkValue(genuine)}};
}

ForgedKeyPack ForgeKeyPack(MeetingDesc const& meeting, MeetingParticipant const& participant,
                           UserID const& uid, std::int64_t now, TestServerKey const* binder) {
  DeviceKey const device = DeviceKey::KeyGen();
  TestServerKey const untrusted{0x77};
  auto const pack =
      TestKeyPackBuilder(device, binder != nullptr ? *binder : untrusted, uid, meeting, participant)
          .Lifespan(now - kHour, now + kHour)
          .Build();
  KeyPackMeetingValue const value(pack);
  return {hashToProtoBytes(ParticipantKeyPacks::MakeHash(pack)), value.key, value.value,
          KeyPackMappingItem(participant, pack)};
}

ForgedKeyPack RebindKeyPack(MeetingDesc const& meeting, MeetingParticipant const& participant,
                            UserID const& uid, std::vector<std::uint8_t> const& stored,
                            std::int64_t now, TestServerKey const& binder) {
  auto const bytes = checkAndStripVersion(stored);
  auto pack =
      protoParseFromString<client::ParticipantKeyPackP2>(std::string(bytes.begin(), bytes.end()));
  client::DeviceKeyAnnouncement& device = *pack.mutable_device_key_announcement();
  jexobox::signing::PublicKey signing_key{};
  jexobox::util::check_length_and_copy(signing_key, device.signing_public_key(), "signing key");
  auto const request = meetingBindingRequestWoof(uid, participant, signing_key, meeting);
  auto const self_sig = DetachedSigFromBytes(device.binding_request_signature());
  std::int64_t const start = now - kHour / 2;
  std::int64_t const end = now + kHour;
  device.set_server_signature(DetachedSigToBytes(binder.Sign(
      CtxStrMeetingBindingWOOF,
      WoofDigest(meetingBindingWoof(request, self_sig, start, end, binder.PublicKey())))));
  device.mutable_lifespan()->set_start(start);
  device.mutable_lifespan()->set_end(end);
  KeyPackMeetingValue const value(pack);
  return {hashToProtoBytes(ParticipantKeyPacks::MakeHash(pack)), value.key, value.value,
          KeyPackMappingItem(participant, pack)};
}

client::LPLPastMember PastMemberOf(MeetingParticipant const& p, std::string const& uid) {
  client::LPLPastMember member;
  member.set_user_id(uid);
  member.set_hardware_id(p.hardware_id);
  member.set_meeting_user_id(std::string(p.meeting_user_id.begin(), p.meeting_user_id.end()));
  member.set_node_id(p.unique_id);
  member.mutable_profile()->set_user_name(p.profile.user_name);
  storeAnnex1Digest(member);
  return member;
}

std::vector<std::uint8_t> ForgeLatestGeneration(std::uint32_t generation) {
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  std::string const bytes = metadata.SerializeAsString();
  return prependLatestVersion(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

BulletinBoardItem ForgeKeyPackMapping(MeetingParticipant const& author, std::uint8_t which) {
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(std::string(32, static_cast<char>(which)));
  std::string const bytes = mapping.SerializeAsString();
  return BulletinBoardItem(
      author, kBulletinBoardCategoryParticipantKeyPack,
      prependLatestVersion(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

}  // namespace jexobase::testing
