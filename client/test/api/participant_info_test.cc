#include "api/participant_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/participant_info_user.h"
#include "api/ssl_verify_info.h"
#include "core/time_format.h"

namespace jexobase {
namespace {

MeetingParticipant Participant(std::string name = "Ann", uint64_t flags = 0) {
  return MeetingParticipant(MeetingUserID{0x01, 0x02, 0x03}, 42, "abcdef",
                            ParticipantProfile{std::move(name), flags});
}

ParticipantInfoUser Entry(JBDeviceID device_id = JBDeviceID(std::string(16, '\x11'))) {
  return ParticipantInfoUser(UserID("user-123456"), Participant(), std::string(32, '\xab'),
                             "0101deadbeefcafe", device_id, IdentityVisibility{1},
                             IdentityInfo{2, "", "", ""});
}

TEST(ParticipantInfoUserTest, ConstructorFillsIdentityDefaults) {
  const auto entry = Entry();
  EXPECT_EQ(entry.get_uid(), UserID("user-123456"));
  EXPECT_EQ(entry.get_device_id(), "abcdef");
  EXPECT_EQ(entry.get_meeting_uid(), (MeetingUserID{1, 2, 3}));
  EXPECT_TRUE(entry.ToMapKey() == Participant().ToMapKey());
  EXPECT_FALSE(entry.CanBeHidden());
  const auto identity = entry.get_identity();
  EXPECT_EQ(identity.get_id_visibility(), IdentityVisibility{1});
  EXPECT_EQ(identity.get_id_info().cloud_id, 2);
  EXPECT_EQ(identity.get_verification_status(), ParticipantVerificationStatus::PENDING);
  EXPECT_EQ(identity.get_identity_attestation_data(), VerifiedIdentityAttestationData());
  EXPECT_EQ(identity.get_email(), "");
  EXPECT_FALSE(identity.get_has_idp_attestation());
  EXPECT_EQ(identity.get_contact_history().meeting_count, 0u);
}

TEST(ParticipantInfoUserTest, SetParticipantReturnsTheNewValue) {
  auto entry = Entry();
  const auto renamed = entry.set_participant(Participant("Bo", 2));
  EXPECT_EQ(renamed.profile.user_name, "Bo");
  EXPECT_EQ(entry.get_participant().profile.flags, 2u);

  entry.set_participant_contact_history({ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE, 5, 6, 7});
  const auto history = entry.get_identity().get_contact_history();
  EXPECT_EQ(history.history_status, ContactHistoryStatus::KNOWN_CONTACT_AND_DEVICE);
  EXPECT_EQ(history.ctime, 5);
  EXPECT_EQ(history.mtime, 6);
  EXPECT_EQ(history.meeting_count, 7u);
}

TEST(ParticipantInfoUserTest, EmptinessIgnoresWhatTheHostIsNotShown) {
  EXPECT_TRUE(ParticipantInfoUser().IsEmpty());
  EXPECT_TRUE(ParticipantInfoUser(UserID("someone"), MeetingParticipant(), "hash", "dpk",
                                  JBDeviceID("dev"), IdentityVisibility{}, IdentityInfo{})
                  .IsEmpty());
  EXPECT_FALSE(Entry().IsEmpty());
  ParticipantInfoUser only_status;
  only_status.mutable_identity()->set_verification_status(ParticipantVerificationStatus::VERIFIED);
  EXPECT_FALSE(only_status.IsEmpty());
}

TEST(ParticipantInfoUserTest, SameCompleteAndIdentityEquality) {
  const auto base = Entry();
  struct Case {
    const char* change;
    void (*apply)(ParticipantInfoUser&);
    bool same;
  };
  const Case cases[] = {
      {"email", [](ParticipantInfoUser& e) { e.mutable_identity()->set_email("a@b.c"); }, true},
      {"adn", [](ParticipantInfoUser& e) { e.mutable_identity()->set_adn("b.c"); }, true},
      {"hidden", [](ParticipantInfoUser& e) { e.SetCanBeHidden(true); }, true},
      {"dpk", [](ParticipantInfoUser& e) { e.set_device_public_key_hex("ff"); }, true},
      {"contact times",
       [](ParticipantInfoUser& e) {
         e.set_participant_contact_history({ContactHistoryStatus::PENDING, 9, 9, 9});
       },
       true},
      {"contact status",
       [](ParticipantInfoUser& e) {
         e.set_participant_contact_history({ContactHistoryStatus::UNKNOWN_CONTACT, 0, 0, 0});
       },
       false},
      {"status",
       [](ParticipantInfoUser& e) {
         e.mutable_identity()->set_verification_status(
             ParticipantVerificationStatus::FAILED_VERIFICATION);
       },
       false},
      {"profile name", [](ParticipantInfoUser& e) { e.set_participant(Participant("Bo")); }, false},
      {"profile flags", [](ParticipantInfoUser& e) { e.set_participant(Participant("Ann", 4)); },
       false},
      {"attested",
       [](ParticipantInfoUser& e) { e.mutable_identity()->set_has_idp_attestation(true); }, false},
      {"visibility",
       [](ParticipantInfoUser& e) {
         e.mutable_identity()->set_id_visibility(IdentityVisibility{0});
       },
       false},
      {"identity info",
       [](ParticipantInfoUser& e) {
         e.mutable_identity()->set_id_info({2, "x", "", ""});
       },
       false},
      {"attestation",
       [](ParticipantInfoUser& e) {
         e.mutable_identity()->set_identity_attestation_data({"Ann", "", "", "", ""});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto changed = base;
    c.apply(changed);
    EXPECT_EQ(changed.SameComplete(base), c.same);
    EXPECT_EQ(base.SameComplete(changed), c.same);
    EXPECT_TRUE(changed.SamePerson(base));
  }
  auto other_email = base;
  other_email.mutable_identity()->set_email("x@y.z");
  EXPECT_TRUE(other_email.get_identity() == base.get_identity());
}

TEST(ParticipantInfoUserTest, OrderIsThatOfParticipants) {
  auto a = Entry();
  auto b = Entry();
  b.set_participant(MeetingParticipant(MeetingUserID{0x01, 0x02, 0x04}, 1, "a", {}));
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
}

TEST(ParticipantInfoUserTest, LogForms) {
  auto entry = Entry();
  entry.mutable_identity()->set_verification_status(ParticipantVerificationStatus::VERIFIED);
  entry.mutable_identity()->set_email("ann@example.com");
  entry.mutable_identity()->set_adn("example.com");
  std::string hash_hex;
  for (int i = 0; i < 32; ++i) hash_hex += "ab";
  EXPECT_EQ(entry.printf(),
            "ParticipantInfoUser[uid:user-123456, jbid:11111111111111111111111111111111, "
            "pkp_hash:" +
                hash_hex +
                ", dpk:0101deadbeefcafe, hidden: false, cs:0, "
                "mp:[u:010203,uqid:42,opt:0,hwid:abcdef,un:Ann], "
                "<verified>, email:ann@example.com, adn:example.com, attested:false]");
  EXPECT_EQ(entry.printf_short(),
            "ParticipantInfoUser[uid:user-, jbid:111111111111, pkp_hash:ababa, dpk:0101dead, "
            "hidden: false, cs:0, vs:3, mp:[u:01020,uqid:42,opt:0,hwid:abcde,un:Ann]]");

  // A device id already in hex prints unchanged; both are cut to 12 in the
  // short form.
  const std::string hex_id = "00112233445566778899aabbccddeeff";
  const auto hex_entry = Entry(JBDeviceID(hex_id));
  EXPECT_NE(hex_entry.printf().find(", jbid:" + hex_id + ", "), std::string::npos);
  EXPECT_NE(hex_entry.printf_short().find(", jbid:001122334455, "), std::string::npos);

  EXPECT_EQ(ParticipantInfoUser().printf_short(),
            "ParticipantInfoUser[uid:, jbid:, pkp_hash:, dpk:, hidden: false, cs:0, vs:0, "
            "mp:[u:,uqid:0,opt:0,hwid:,un:]]");
}

TEST(VerifiedIdentityAttestationDataTest, LogFormHidesNameAndEmail) {
  const VerifiedIdentityAttestationData data("Ann", "", "example.com", "https://idp", "oidc");
  EXPECT_EQ(data.printf(),
            "VerifiedIdentityAttestationData[name:3, email:0, adn: example.com, iss:https://idp, "
            "idp_type:oidc]");
  EXPECT_EQ(data, VerifiedIdentityAttestationData("Ann", "", "example.com", "https://idp", "oidc"));
  EXPECT_NE(data, VerifiedIdentityAttestationData("Ann", "", "example.com", "https://idp", ""));
}

TEST(ParticipantContactHistoryTest, LogFormFormatsMillisecondTimes) {
  const ParticipantContactHistory zero;
  const std::string epoch = fmtTimeMs(0);
  EXPECT_EQ(zero.printf(), "ParticipantContactHistory: history_status: <pending> ctime: " + epoch +
                               " mtime: " + epoch + " meeting_count: 0");

  // Times are milliseconds: 1.5 s after a whole second ends in ".500" and
  // is the same time of day as the nanosecond formatter gives.
  const ParticipantContactHistory history{ContactHistoryStatus::KNOWN_CONTACT_NEW_DEVICE,
                                          1704099903042, 1704099905500, 12};
  EXPECT_EQ(history.printf(),
            "ParticipantContactHistory: history_status: <known contact, new device> ctime: " +
                fmtTimeMs(1704099903042LL * 1000000) +
                " mtime: " + fmtTimeMs(1704099905500LL * 1000000) + " meeting_count: 12");
  EXPECT_EQ(history.printf().substr(history.printf().find(" mtime: ") + 8 + 8, 4), ".500");

  // Far-out times do not overflow.
  const ParticipantContactHistory extreme{ContactHistoryStatus::PENDING, INT64_MAX, INT64_MIN, 0};
  EXPECT_NO_THROW(extreme.printf());
}

TEST(ParticipantInfoTest, LogFormListsTheThreeLists) {
  const ParticipantInfo empty;
  EXPECT_EQ(empty.printf(),
            "keyed(# = 0): []\nleft(# = 0): []\nkicked(# = 0): []\nis_locked: false");

  const auto a = Entry();
  auto b = Entry();
  b.set_participant(MeetingParticipant(MeetingUserID{9}, 1, "hw", {"Bo", 0}));
  const ParticipantInfo info({a, b}, {}, {b}, a, 5, 1, true);
  EXPECT_EQ(info.total_keyed, 0u);
  EXPECT_EQ(info.total_left, 5u);
  EXPECT_EQ(info.total_kicked, 1u);
  EXPECT_EQ(info.printf(), "keyed(# = 2): [" + a.printf() + ", " + b.printf() +
                               "]\nleft(# = 0): []\nkicked(# = 1): [" + b.printf() +
                               "]\nis_locked: true");
  EXPECT_EQ(print_piusers("x", {a}), "x(# = 1): [" + a.printf() + "]\n");
}

TEST(SSLVerifyInfoTest, LogForm) {
  const SSLVerifyInfo info{"/etc/ca", "/extra", true, false, true};
  EXPECT_EQ(info.printf(),
            "caPath: /etc/ca extraCAFolderPath: /extra skipVerify: true enabledCertPin: false "
            "isJailBreak: true");
}

}  // namespace
}  // namespace jexobase
