#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/derive_encryption_key.h"
#include "api/group_identifier.h"
#include "api/group_member.h"
#include "api/group_member_with_capabilities.h"
#include "api/group_settings.h"
#include "api/idp_should_reauthenticate_on_error.h"
#include "api/jb_device_id.h"
#include "api/public_hashes.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "core/protocol_constants.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_derivation.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

TEST(JBDeviceIDTest, GeneratedIdsAreSixteenRawBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const JBDeviceID id = GenerateJBDeviceID();
    ASSERT_EQ(id.size(), 16u);
    const std::string hex = id.ToHexString();
    EXPECT_EQ(hex, hexEncodeUnchecked(static_cast<const std::string&>(id)));
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The hex form is its own hex form.
    EXPECT_EQ(JBDeviceID(hex).ToHexString(), hex);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(JBDeviceIDTest, HexFormOfOtherLengths) {
  std::string hex31;
  for (int i = 0; i < 31; ++i) hex31 += "61";
  EXPECT_EQ(JBDeviceID(std::string(31, 'a')).ToHexString(), hex31);
  EXPECT_EQ(JBDeviceID(std::string(31, 'a')).ToHexString().size(), 62u);
  EXPECT_EQ(JBDeviceID(std::string(33, 'a')).ToHexString().size(), 66u);
  // 32 characters are taken as the hex form already, whatever they are.
  const std::string raw32(32, '\x01');
  EXPECT_EQ(JBDeviceID(raw32).ToHexString(), raw32);
  EXPECT_EQ(JBDeviceID().ToHexString(), "");
  EXPECT_EQ(JBDeviceID(std::string("\x00\xff", 2)).ToHexString(), "00ff");
}

TEST(GroupIdentifierTest, FromEmailAndLogForm) {
  const auto id = GroupIdentifier::FromEmail("team@example.com");
  EXPECT_EQ(static_cast<const std::string&>(id), "team@example.com");
  EXPECT_EQ(id.printf(), "GroupIdentifier=team@example.com");
}

TEST(GroupMemberTest, LogForms) {
  EXPECT_EQ(GroupMember("u1", GroupMemberType::USER).printf(), "USER(u1)");
  EXPECT_EQ(GroupMember("g", GroupMemberType::GROUP).printf(), "GROUP(g)");
  EXPECT_EQ(GroupMember().printf(), "NONE()");

  GroupMemberWithCapabilities with{GroupMember("u1", GroupMemberType::USER),
                                   {group_capabilities::ADMIN, group_capabilities::WRITER}};
  EXPECT_EQ(with.printf(), "USER(u1) [admin, writer]");
  with.capabilities.clear();
  EXPECT_EQ(with.printf(), "USER(u1) []");

  EXPECT_EQ(GroupSettings{true}.printf(), "is_open: true");
  EXPECT_EQ(GroupSettings{}.printf(), "is_open: false");
}

TEST(GroupMemberTest, MapKeys) {
  struct Case {
    std::string key;
    GroupMemberType type;
    std::string id;
  };
  const Case cases[] = {
      {"1:u1", GroupMemberType::USER, "u1"}, {"2:a:b", GroupMemberType::GROUP, "a:b"},
      {"7:x", GroupMemberType::NONE, "x"},   {"0:x", GroupMemberType::NONE, "x"},
      {"-1:x", GroupMemberType::NONE, "x"},  {"1:", GroupMemberType::USER, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const GroupMember member = GroupMember::FromMapKey(c.key);
    EXPECT_EQ(member.type, c.type);
    EXPECT_EQ(member.id, c.id);
  }
  EXPECT_EQ(GroupMember("u1", GroupMemberType::USER).ToMapKey(), "1:u1");
  EXPECT_EQ(GroupMember("x", static_cast<GroupMemberType>(-3)).ToMapKey(), "-3:x");
  for (const auto& member : {GroupMember("u:1", GroupMemberType::USER),
                             GroupMember("g", GroupMemberType::GROUP), GroupMember()}) {
    const GroupMember back = GroupMember::FromMapKey(member.ToMapKey());
    EXPECT_EQ(back.id, member.id);
    EXPECT_EQ(back.type, member.type);
  }
}

TEST(GroupMemberTest, BadMapKeys) {
  EXPECT_THAT([] { GroupMember::FromMapKey("u1"); },
              ThrowsInternalError<ClientException>(8004, 0, "FromMapKey: Invalid GroupMember key"));
  EXPECT_THAT([] { GroupMember::FromMapKey(""); },
              ThrowsInternalError<ClientException>(8004, 0, "FromMapKey: Invalid GroupMember key"));
  EXPECT_THROW(GroupMember::FromMapKey("user:u1"), std::invalid_argument);
  EXPECT_THROW(GroupMember::FromMapKey(":u1"), std::invalid_argument);
  EXPECT_THROW(GroupMember::FromMapKey("99999999999999999999:u1"), std::out_of_range);
}

TEST(IDPShouldReauthenticateOnErrorTest, OnlyEmptyTokenAndEmailMismatch) {
  for (int code : {30002, 30006}) EXPECT_TRUE(IDPShouldReauthenticateOnError(code)) << code;
  for (int code : {0, 30000, 30001, 30003, 30004, 30005, 30007, 30010, 2, 6, 30002 | 8}) {
    EXPECT_FALSE(IDPShouldReauthenticateOnError(code)) << code;
  }
}

TEST(PublicHashesTest, ThirtyTwoBytesFromTheToolkitWithTheKeyFirst) {
  const std::vector<uint8_t> key = {'k', 'e', 'y'};
  const std::vector<uint8_t> data = {'d', 'a', 't', 'a'};
  const auto digest = jexobox::sha256::sha256(data);
  EXPECT_EQ(sha256(data), std::vector<uint8_t>(digest.begin(), digest.end()));
  const auto mac = jexobox::sha256::hmac_sha256(key, data);
  EXPECT_EQ(hmac_sha256(key, data), std::vector<uint8_t>(mac.begin(), mac.end()));
  EXPECT_NE(hmac_sha256(key, data), hmac_sha256(data, key));
  EXPECT_EQ(sha256({}).size(), 32u);
}

TEST(DeriveEncryptionKeyTest, SaltIsTheWoofHashOfTheSessionRecord) {
  const std::vector<uint8_t> seed(32, 0x42);
  const MeetingUserID sender{0x01, 0x02};
  // WOOF encoding of the session record with meeting id "a", meeting UUID
  // "b", sender 01 02 and selector 3, as the meeting schema gives it.
  const auto salt = jexobox::sha256::sha256(hexDecode("a4014161024162034201020403"));
  const auto expected =
      jexobox::encryption::symmetric::zududur_derive_key(seed, salt, CtxStrEncryptionKeySessionKey);

  const auto result = DeriveEncryptionKey(seed, "a", "b", sender, 3);
  EXPECT_EQ(result.generation, 3u);
  EXPECT_EQ(result.key, std::vector<uint8_t>(expected.begin(), expected.end()));
  // Cached or not, equal arguments give the same key.
  EXPECT_EQ(DeriveEncryptionKey(seed, "a", "b", sender, 3).key, result.key);

  // A zero selector leaves key 4 out of the record.
  const auto salt0 = jexobox::sha256::sha256(hexDecode("a301416102416203420102"));
  const auto expected0 = jexobox::encryption::symmetric::zududur_derive_key(
      seed, salt0, CtxStrEncryptionKeySessionKey);
  const auto result0 = DeriveEncryptionKey(seed, "a", "b", sender, 0);
  EXPECT_EQ(result0.generation, 0u);
  EXPECT_EQ(result0.key, std::vector<uint8_t>(expected0.begin(), expected0.end()));
}

TEST(DeriveEncryptionKeyTest, EveryInputSelectsItsOwnKey) {
  const std::vector<uint8_t> seed(32, 7);
  const MeetingUserID sender{9};
  const auto base = DeriveEncryptionKey(seed, "m", "u", sender, 1).key;
  EXPECT_EQ(base.size(), 32u);
  EXPECT_NE(DeriveEncryptionKey(std::vector<uint8_t>(32, 8), "m", "u", sender, 1).key, base);
  EXPECT_NE(DeriveEncryptionKey(seed, "m2", "u", sender, 1).key, base);
  EXPECT_NE(DeriveEncryptionKey(seed, "m", "u2", sender, 1).key, base);
  EXPECT_NE(DeriveEncryptionKey(seed, "m", "u", MeetingUserID{10}, 1).key, base);
  EXPECT_NE(DeriveEncryptionKey(seed, "m", "u", sender, 2).key, base);
  // The meeting id and UUID are separate fields, not one concatenated text.
  EXPECT_NE(DeriveEncryptionKey(seed, "mu", "", sender, 1).key,
            DeriveEncryptionKey(seed, "m", "u", sender, 1).key);
}

// Media threads derive at once; whoever finds the cache busy derives by
// itself, and everyone gets the same key.
TEST(DeriveEncryptionKeyTest, ConcurrentCallersAgree) {
  const std::vector<uint8_t> seed(32, 0x5a);
  const auto expected = DeriveEncryptionKey(seed, "m", "u", MeetingUserID{0}, 0).key;
  std::vector<std::vector<std::vector<uint8_t>>> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 50; ++i) {
        const MeetingUserID sender{static_cast<uint8_t>(i % 5)};
        results[t].push_back(DeriveEncryptionKey(seed, "m", "u", sender, i % 3).key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& per_thread : results) {
    ASSERT_EQ(per_thread.size(), 50u);
    for (unsigned i = 0; i < 50; ++i) {
      EXPECT_EQ(per_thread[i], results[0][i]);
    }
  }
  EXPECT_EQ(results[0][15], expected);  // sender 0, selector 0
}

TEST(DeriveEncryptionKeyTest, ShortMeetingKeyIsRefusedAndNotCached) {
  const std::vector<uint8_t> short_seed(31, 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(DeriveEncryptionKey(short_seed, "m", "u", MeetingUserID{1}, 1),
                 jexobox::CryptoException);
  }
}

}  // namespace
}  // namespace jexobase
