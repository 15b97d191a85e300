#include "meeting/pkp_test_env.h"

#include <string>

#include "core/message_version.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "runtime/clock.h"
#include "transport/server_keys.h"
#include "util/meeting_value_key.h"

namespace jexobase::testing {

PkpTestEnv::PkpTestEnv(bool server_keys_known) {
  ON_CALL(*client, PostEvent(::testing::_, ::testing::_))
      .WillByDefault([this](const auto&, const raradiver::v1::PostEventRequest& request) {
        std::lock_guard<std::mutex> lock(events_mutex);
        events.push_back(request);
        return raradiver::v1::PostEventResponse();
      });
  user.gctx.setJBClient(client);
  user.gctx.setJa(&ja);
  user.gctx.setServerKeys(std::make_unique<ServerKeys>(&user.gctx, TestServerKeysSettings()));
  user.InstallTelemetry();
  if (server_keys_known) {
    const int64_t now = user.clock.UTCnow();
    StoreTestServerKeys(*user.gctx.GetServerKeys(), user.ctx, {&server_key}, now - kHour,
                        now + kHour);
  }
  pkps = std::make_unique<ParticipantKeyPacks>(&user.gctx, &app, meeting, b);
}

PkpTestEnv::~PkpTestEnv() { user.DrainTelemetry(); }

TestKeyPackBuilder PkpTestEnv::PackOf(const MeetingParticipant& participant,
                                      const DeviceKey& device) const {
  const int64_t now = user.clock.UTCnow();
  TestKeyPackBuilder builder(device, server_key, UserID("user-of-" + participant.hardware_id),
                             meeting, participant);
  builder.Lifespan(now - kHour, now + kHour);
  return builder;
}

PKP::Hash PkpTestEnv::WriteValue(const client::ParticipantKeyPackP2& key_pack) {
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(key_pack);
  const std::string bytes = protoSerializeToString(key_pack);
  app.SetMeetingValue(pkpHashToMeetingValueKey(hash),
                      prependLatestVersion(std::vector<unsigned char>(bytes.begin(), bytes.end())));
  return hash;
}

PKP::Hash PkpTestEnv::WriteValueAndMapping(const MeetingParticipant& author,
                                           const client::ParticipantKeyPackP2& key_pack) {
  const PKP::Hash hash = WriteValue(key_pack);
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(hashToProtoBytes(hash));
  const std::string bytes = protoSerializeToString(mapping);
  app.PostToBoard(BulletinBoardItem(
      author, kBulletinBoardCategoryParticipantKeyPack,
      prependLatestVersion(std::vector<unsigned char>(bytes.begin(), bytes.end()))));
  return hash;
}

std::vector<raradiver::v1::PostEventRequest> PkpTestEnv::DrainEvents() {
  user.DrainTelemetry();
  std::lock_guard<std::mutex> lock(events_mutex);
  return events;
}

int PkpTestEnv::MeetingValueReads() const {
  return static_cast<int>(app.log().Count("GetMeetingValue"));
}

}  // namespace jexobase::testing
