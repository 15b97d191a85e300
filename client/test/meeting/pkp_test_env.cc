/*
 * Builds one meeting from B's side: a mock client whose posted events are recorded, B's user
 * context, optionally the server key, and last the key-pack cache that reads from the fake app. A
 * test makes a pack with PackOf, puts it on the fake host with WriteValue or WriteValueAndMapping,
 * and then calls the cache. The recorded posts are guarded by a mutex, which DrainEvents takes
 * only after the telemetry has drained.
 */
#include "meeting/pkp_test_env.h"

#include <string>

#include "core/clock.h"
#include "transport/server_keys.h"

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
    // Times are in nanoseconds; the key is valid from one hour before now to one hour after, so a
    // pack starting earlier than that is refused.
    StoreTestServerKeys(*user.gctx.GetServerKeys(), user.ctx, {&server_key}, now - kHour,
                        now + kHour);
  }
  pkps = std::make_unique<ParticipantKeyPacks>(&user.gctx, &app, meeting, b);
}

// The recording action writes to events through this, so pending posts are drained while the
// members still exist.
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
  const KeyPackMeetingValue stored(key_pack);
  app.SetMeetingValue(stored.key, stored.value);
  return ParticipantKeyPacks::MakeHash(key_pack);
}

PKP::Hash PkpTestEnv::WriteValueAndMapping(const MeetingParticipant& author,
                                           const client::ParticipantKeyPackP2& key_pack) {
  const PKP::Hash hash = WriteValue(key_pack);
  app.PostToBoard(KeyPackMappingItem(author, key_pack));
  return hash;
}

std::vector<raradiver::v1::PostEventRequest> PkpTestEnv::DrainEvents() {
  // Draining comes before the lock because the recording action takes the same mutex. The list is
  // copied and not cleared, so a later call returns the earlier events too.
  user.DrainTelemetry();
  std::lock_guard<std::mutex> lock(events_mutex);
  return events;
}

int PkpTestEnv::MeetingValueReads() const {
  return static_cast<int>(app.log().Count("GetMeetingValue"));
}

}  // namespace jexobase::testing
