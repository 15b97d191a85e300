// The canonical hashes of meeting signature material, each compared with
// SHA-256 over the WOOF encoding written out by hand: a CBOR map keyed by
// field number, text strings (major type 3) for ids and byte strings (major
// type 2) for meeting user ids and keys.

#include "util/sig_material_hashes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/hex.h"

namespace jexobase {
namespace {

// SHA-256 of the bytes given as hex text (spaces allowed), in hex.
std::string Sha256OfHex(std::string hex) {
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  const std::string bytes = hexDecodeToString(hex);
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hexEncodeUnchecked(digest);
}

jexobox::signing::PublicKey SigningKey() {
  jexobox::signing::PublicKey key{};
  key.fill(0x11);
  key[0] = 1;
  key[1] = 1;
  return key;
}

jexobox::encryption::asymmetric::PublicKey EncryptionKey() {
  jexobox::encryption::asymmetric::PublicKey key{};
  key.fill(0x22);
  key[0] = 1;
  key[1] = 3;
  return key;
}

// Byte-string head 0x58 0x22 (34 bytes) and the key.
const std::string kSigningKeyEntry = "58 22 0101" + std::string(64, '1');
const std::string kEncryptionKeyEntry = "58 22 0103" + std::string(64, '2');

MeetingDesc Meeting() { return MeetingDesc{"m1", "uuid-1", MeetingType::MASTER}; }

MeetingParticipant Participant(MeetingUserID muid, std::string hardware_id) {
  MeetingParticipant p;
  p.meeting_user_id = std::move(muid);
  p.unique_id = 7;
  p.hardware_id = std::move(hardware_id);
  return p;
}

// "m1", "uuid-1" as the entries of keys 1 and 2.
const std::string kMeetingEntries = "01 62 6d31  02 66 757569642d31";

TEST(SigMaterialHashesTest, EncryptionKeyAnnouncement) {
  const auto participant = Participant(MeetingUserID{0x00, 0xff, 0x10}, "hw-1");
  EXPECT_EQ(hexEncodeUnchecked(encKeyAnnounceAssociatedHash(Meeting(), participant, SigningKey(),
                                                            EncryptionKey())),
            Sha256OfHex("a6 " + kMeetingEntries + " 03 43 00ff10 04 64 68772d31 05 " +
                        kSigningKeyEntry + " 06 " + kEncryptionKeyEntry));
}

// Empty ids are set but, being empty, not part of the canonical form; the
// unique id and the profile never are.
TEST(SigMaterialHashesTest, EncryptionKeyAnnouncementWithEmptyIds) {
  MeetingParticipant participant;
  participant.unique_id = 99;
  participant.profile.user_name = "Alice";
  EXPECT_EQ(hexEncodeUnchecked(encKeyAnnounceAssociatedHash(MeetingDesc{}, participant,
                                                            SigningKey(), EncryptionKey())),
            Sha256OfHex("a2 05 " + kSigningKeyEntry + " 06 " + kEncryptionKeyEntry));
}

TEST(SigMaterialHashesTest, MeetingSeedMeta) {
  const auto leader = Participant(MeetingUserID{0x01, 0x02}, "hw-leader");
  const auto recipient = Participant(MeetingUserID{0x00, 0x03, 0x04}, "hw-r");
  const auto hash = meetingSeedMetaHash(Meeting(), leader, recipient);
  EXPECT_EQ(hexEncodeUnchecked(hash),
            Sha256OfHex("a4 " + kMeetingEntries + " 03 42 0102 04 43 000304"));
  // The sender comes first: the box made for the other direction has
  // another salt.
  EXPECT_NE(meetingSeedMetaHash(Meeting(), recipient, leader), hash);
  // The recipient's empty id is left out of the map.
  EXPECT_EQ(hexEncodeUnchecked(meetingSeedMetaHash(Meeting(), leader, MeetingParticipant{})),
            Sha256OfHex("a3 " + kMeetingEntries + " 03 42 0102"));
}

// The meeting user id's bytes go into a text field: head 0x63, not 0x43.
TEST(SigMaterialHashesTest, PerPacketKeySeedMeta) {
  EXPECT_EQ(
      hexEncodeUnchecked(perPacketKeySeedMetaHash(Meeting(), MeetingUserID{0x00, 0xff, 0x10})),
      Sha256OfHex("a3 " + kMeetingEntries + " 03 63 00ff10"));
  EXPECT_EQ(hexEncodeUnchecked(perPacketKeySeedMetaHash(MeetingDesc{}, MeetingUserID{})),
            Sha256OfHex("a0"));
}

}  // namespace
}  // namespace jexobase
