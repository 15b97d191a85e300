#pragma once

// One meeting seen by participant B, whose key-pack cache reads the key
// packs of A (and others) from a fake host: B's user context with the
// test PKI's server keys, a telemetry that records its posts, the host
// adapter and the fake meeting app.

#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/identity_announcement.pb.h"
#include "meeting/pkps.h"
#include "raradiver/v1/raradiver.pb.h"
#include "support/fake_meeting_app.h"
#include "support/held_meeting_object.h"
#include "support/in_place_reads_adapter.h"
#include "support/mock_raradiver_client.h"
#include "support/scoped_testing_switch.h"
#include "support/test_key_pack.h"
#include "support/test_server_key.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

class PkpTestEnv {
 public:
  static constexpr int64_t kHour = 3600LL * 1'000'000'000LL;

  // With `server_keys_known` false the store holds no server key yet.
  explicit PkpTestEnv(bool server_keys_known = true);
  ~PkpTestEnv();

  // A's key pack, valid for an hour around now, as A's device writes it.
  TestKeyPackBuilder PackOf(const MeetingParticipant& participant, const DeviceKey& device) const;
  TestKeyPackBuilder PackOfA() const { return PackOf(a, device_a); }

  // Writes the pack as A's host would: the meeting value under its key, and
  // the mapping item on the board by `author`. Both return the pack's hash.
  PKP::Hash WriteValue(const client::ParticipantKeyPackP2& key_pack);
  PKP::Hash WriteValueAndMapping(const MeetingParticipant& author,
                                 const client::ParticipantKeyPackP2& key_pack);

  // The unexpected-error events posted so far, after the telemetry drained.
  std::vector<raradiver::v1::PostEventRequest> DrainEvents();
  // How often the host was asked for meeting values.
  int MeetingValueReads() const;

  // Reads the host does not answer yet are retried at once.
  ScopedTestingSwitch testing_switch;
  std::mutex events_mutex;
  std::vector<raradiver::v1::PostEventRequest> events;
  std::shared_ptr<::testing::NiceMock<MockRaradiverClient>> client =
      std::make_shared<::testing::NiceMock<MockRaradiverClient>>();
  TestUserContext user{"user-b"};
  InPlaceReadsAdapter ja{nullptr, nullptr, &user.manager};
  FakeMeetingApp app;
  HeldMeetingObject held_app{user.manager, app};
  TestServerKey server_key{0x11};
  DeviceKey device_a = DeviceKey::KeyGen();
  DeviceKey device_c = DeviceKey::KeyGen();
  const MeetingDesc meeting{"meeting-id", "meeting-uuid", MeetingType::MASTER};
  const MeetingParticipant a{MeetingUserID{0xa1, 0xa2}, 7, "hw-a", ParticipantProfile{}};
  const MeetingParticipant b{MeetingUserID{0xb1, 0xb2}, 8, "hw-b", ParticipantProfile{}};
  const MeetingParticipant c{MeetingUserID{0xc1, 0xc2}, 9, "hw-c", ParticipantProfile{}};
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  std::unique_ptr<ParticipantKeyPacks> pkps;
};

}  // namespace jexobase::testing
