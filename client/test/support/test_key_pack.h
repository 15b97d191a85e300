#pragma once

// Participant key packs for tests, made the way a participant's device and
// the key server make them: the device signs its meeting-binding request,
// the encryption-key announcement and, with an identity, the identity
// announcement; the test server key signs the meeting binding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/user_id.h"
#include "client/identity_announcement.pb.h"
#include "support/test_server_key.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::testing {

class TestKeyPackBuilder {
 public:
  // The keys are kept by the caller. The pack key is the device's X25519
  // key and the lifespan is empty until set.
  TestKeyPackBuilder(const DeviceKey& device_key, const TestServerKey& server_key,
                     const UserID& uid, const MeetingDesc& meeting,
                     const MeetingParticipant& participant);

  // [start, end) in nanoseconds since the epoch, as the key server's answer
  // carries it.
  TestKeyPackBuilder& Lifespan(int64_t start, int64_t end);
  // The X25519 key to which seeds are boxed.
  TestKeyPackBuilder& PackKey(const jexobox::encryption::asymmetric::PublicKey& key);
  // Adds annex 1 with an identity announcement naming `cloud_id`, and its
  // digest in field 15.
  TestKeyPackBuilder& Identity(uint32_t cloud_id);

  client::ParticipantKeyPackP2 Build() const;

 private:
  const DeviceKey& device_key_;
  const TestServerKey& server_key_;
  UserID uid_;
  MeetingDesc meeting_;
  MeetingParticipant participant_;
  jexobox::encryption::asymmetric::PublicKey pack_key_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  std::optional<uint32_t> cloud_id_;
};

// A key pack as its author's host stores it: the meeting value's key, named
// after the pack's hash, and its bytes with the version byte in front.
struct KeyPackMeetingValue {
  explicit KeyPackMeetingValue(const client::ParticipantKeyPackP2& key_pack);
  std::string key;
  std::vector<uint8_t> value;
};

// The "pkp" board item by which `author` names its key pack.
BulletinBoardItem KeyPackMappingItem(const MeetingParticipant& author,
                                     const client::ParticipantKeyPackP2& key_pack);

}  // namespace jexobase::testing
