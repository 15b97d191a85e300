#include "support/system_meeting_forgeries.h"

#include "client/meeting.pb.h"
#include "core/message_version.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/pkps.h"
#include "support/test_key_pack.h"
#include "support/test_server_key.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::testing {
namespace {

constexpr std::int64_t kHour = 3600LL * 1'000'000'000LL;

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

ForgedKeyPack ForgeKeyPack(MeetingDesc const& meeting, MeetingParticipant const& participant,
                           UserID const& uid, std::int64_t now) {
  DeviceKey const device = DeviceKey::KeyGen();
  TestServerKey const untrusted{0x77};
  auto const pack = TestKeyPackBuilder(device, untrusted, uid, meeting, participant)
                        .Lifespan(now - kHour, now + kHour)
                        .Build();
  KeyPackMeetingValue const value(pack);
  return {hashToProtoBytes(ParticipantKeyPacks::MakeHash(pack)), value.key, value.value,
          KeyPackMappingItem(participant, pack)};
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
