#include "meeting/meeting_crypto_sa_e2ee.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/jexobase_crypto_e2ee.h"
#include "client/meeting_crypto.pb.h"
#include "media_crypto_fixture.h"
#include "support/engine_gcm_cipher.h"
#include "support/heap_allocation_count.h"
#include "support/reference_session_key.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::vector<uint8_t> kSender = {0x01, 0x00, 0xa7, 0x42};
const std::vector<uint8_t> kOtherSender = {0x01, 0x00, 0xa7, 0x43};
constexpr uint32_t kSelector = 7;

std::vector<uint8_t> Plaintext(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 5);
  return bytes;
}

// The plaintext of a packet of kSender with a 2-byte prefix, opened with
// OpenSSL alone from a session key derived outside the library, or nothing.
std::optional<std::vector<uint8_t>> ReferenceOpen(const std::vector<uint8_t>& p,
                                                  const std::vector<uint8_t>& meeting_key,
                                                  uint32_t selector) {
  const size_t n = (size_t{p[0]} << 8) | p[1];
  const auto key = ReferenceSessionKey(meeting_key, kMeetingId, kMeetingUuid, kSender, selector);
  const std::vector<uint8_t> aad(p.begin() + 16, p.begin() + 20);
  const std::vector<uint8_t> ciphertext(p.begin() + 20, p.begin() + 20 + n);
  std::vector<uint8_t> plaintext;
  if (!ReferenceAesGcmOpen(key, p.data() + 3, aad, ciphertext, p.data() + 20 + n, plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

class StandaloneE2EEMeetingCryptoTest : public ::testing::Test {
 protected:
  void Key(uint32_t generation, uint64_t delay_ms, uint8_t fill = 0x5a) {
    Deliver(object_.crypto, KeyCommand(MeetingKeyBytes(fill), generation, delay_ms));
  }
  std::optional<std::vector<uint8_t>> Encrypt(size_t n, uint32_t prefix = 2) {
    return EncryptPacket(object_.crypto, Plaintext(n), kSender, kSelector, prefix);
  }
  std::optional<std::vector<uint8_t>> Decrypt(const std::vector<uint8_t>& packet,
                                              const std::vector<uint8_t>& sender = kSender,
                                              uint32_t selector = kSelector, uint32_t prefix = 2) {
    return DecryptPacket(object_.crypto, packet, sender, selector, prefix);
  }
  std::vector<std::string> Lines() const { return object_.log.Lines(); }

  MediaCryptoUnderTest object_;
  aesgcm::StandaloneE2EEMeetingCrypto& crypto_ = object_.crypto;
};

TEST_F(StandaloneE2EEMeetingCryptoTest, FreshObjectHasNoKeyButReadsOtherPackets) {
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 0u);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 0u);
  EXPECT_FALSE(Encrypt(100));
  EXPECT_THAT(Lines(), ElementsAre("Encrypt:1: failed to get encrypt key: 3005: key generation "
                                   "not found: gen: 0 keys.size(): 0"));

  MediaCryptoUnderTest sender;
  Deliver(sender.crypto, KeyCommand(MeetingKeyBytes(1), 256, 0));
  const auto packet = EncryptPacket(sender.crypto, Plaintext(10), kSender, kSelector, 2);
  ASSERT_TRUE(packet);
  EXPECT_EQ(crypto_.GetGeneration(packet->data(), static_cast<uint32_t>(packet->size()), 2), 256u);
}

TEST_F(StandaloneE2EEMeetingCryptoTest, PacketLayoutAndRoundTrip) {
  Key(256, 0);
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 256u);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 256u);
  const auto packet = Encrypt(100);
  ASSERT_TRUE(packet);
  ASSERT_THAT(*packet, SizeIs(136));
  const std::vector<uint8_t>& p = *packet;
  EXPECT_EQ(p[0], 0x00);
  EXPECT_EQ(p[1], 0x64);
  EXPECT_EQ(p[2], 0x0c);
  // The first IV of the sequence carries counter 1.
  EXPECT_THAT(std::vector<uint8_t>(p.begin() + 3, p.begin() + 7), ElementsAre(0, 0, 0, 1));
  EXPECT_EQ(p[15], 0x04);
  EXPECT_THAT(std::vector<uint8_t>(p.begin() + 16, p.begin() + 20), ElementsAre(0, 0, 1, 0));
  EXPECT_EQ(crypto_.GetGeneration(p.data(), 136, 2), 256u);

  EXPECT_EQ(Decrypt(p), Plaintext(100));
  EXPECT_FALSE(Decrypt(p, kSender, kSelector + 1));
  EXPECT_THAT(Lines().back(), StartsWith("Decrypt:1: failed to decrypt: "));
}

// Decryption keeps no record of what it opened: a retransmitted packet is
// legitimately identical and opens again.
TEST_F(StandaloneE2EEMeetingCryptoTest, TheSamePacketOpensAgain) {
  Key(256, 0);
  const auto packet = Encrypt(100);
  ASSERT_TRUE(packet);
  EXPECT_EQ(Decrypt(*packet), Plaintext(100));
  EXPECT_EQ(Decrypt(*packet), Plaintext(100));
}

// The packet is opened with OpenSSL alone, from a session key derived
// outside the library.
TEST_F(StandaloneE2EEMeetingCryptoTest, PacketOpensWithIndependentlyDerivedKey) {
  Key(256, 0, 0x33);
  const auto packet = Encrypt(100);
  ASSERT_TRUE(packet);
  EXPECT_EQ(ReferenceOpen(*packet, MeetingKeyBytes(0x33), kSelector), Plaintext(100));
  EXPECT_FALSE(ReferenceOpen(*packet, MeetingKeyBytes(0x33), kSelector + 1));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, AlteredPacketOrWrongSenderIsRefused) {
  Key(256, 0);
  const auto packet = Encrypt(100);
  ASSERT_TRUE(packet);
  // Prefix, IV, generation, ciphertext and tag bytes.
  for (size_t offset : {1u, 3u, 10u, 19u, 20u, 119u, 120u, 135u}) {
    auto altered = *packet;
    altered[offset] ^= 0x01;
    EXPECT_FALSE(Decrypt(altered)) << "offset " << offset;
  }
  EXPECT_FALSE(Decrypt(*packet, kOtherSender));
  EXPECT_FALSE(Decrypt(*packet, {}));
  EXPECT_FALSE(Decrypt(*packet, kSender, kSelector, 4));

  auto trailing = *packet;
  trailing.push_back(0);
  EXPECT_FALSE(Decrypt(trailing));
  const std::vector<uint8_t> truncated(packet->begin(), packet->end() - 1);
  EXPECT_FALSE(Decrypt(truncated));
  auto short_aad = *packet;
  short_aad[15] = 3;
  EXPECT_FALSE(Decrypt(short_aad));
  EXPECT_FALSE(Decrypt({}));
  EXPECT_EQ(Decrypt(*packet), Plaintext(100));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, SizeEstimates) {
  Key(256, 0);
  const auto packet = Encrypt(100);
  ASSERT_TRUE(packet);
  uint32_t size = 0;
  EXPECT_TRUE(crypto_.CiphertextSizeEstimate(size, 100, 2));
  EXPECT_EQ(size, 152u);
  EXPECT_TRUE(crypto_.PlaintextSizeEstimate(size, packet->data(), 136, 2));
  EXPECT_EQ(size, 100u);

  object_.log.Clear();
  EXPECT_FALSE(crypto_.CiphertextSizeEstimate(size, 100, 3));
  EXPECT_FALSE(crypto_.PlaintextSizeEstimate(size, packet->data(), 136, 3));
  EXPECT_EQ(crypto_.GetGeneration(packet->data(), 136, 3), 0u);
  EXPECT_FALSE(Encrypt(100, 3));
  EXPECT_FALSE(Decrypt(*packet, kSender, kSelector, 3));
  const auto lines = Lines();
  ASSERT_THAT(lines, SizeIs(5));
  EXPECT_THAT(lines[0],
              StartsWith("CiphertextSizeEstimate:1: failed to get cipher size estimate: "));
  EXPECT_THAT(lines[1],
              StartsWith("PlaintextSizeEstimate:1: failed to get plaintext size estimate: "));
  EXPECT_THAT(lines[2], StartsWith("GetGeneration:1: failed to get generation: "));
  EXPECT_THAT(lines[3], StartsWith("Encrypt:2: failed to encrypt: "));
  EXPECT_THAT(lines[4], StartsWith("Decrypt:1: failed to decrypt: "));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, OneBytePrefixLimitsThePlaintextAndFailuresSpendTheIV) {
  Key(256, 0);
  const auto largest = Encrypt(255, 1);
  ASSERT_TRUE(largest);
  EXPECT_THAT(*largest, SizeIs(255 + 35));
  EXPECT_EQ(Decrypt(*largest, kSender, kSelector, 1), Plaintext(255));

  EXPECT_FALSE(Encrypt(256, 1));
  EXPECT_THAT(Lines().back(), StartsWith("Encrypt:2: failed to encrypt: "));

  // The failed packet took IV 2: the next one carries 3.
  const auto next = Encrypt(10, 1);
  ASSERT_TRUE(next);
  EXPECT_THAT(std::vector<uint8_t>(next->begin() + 2, next->begin() + 6), ElementsAre(0, 0, 0, 3));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, DelayedGenerationTakesOverAtItsSwitchTime) {
  Key(256, 0, 0x11);
  const auto old_packet = Encrypt(20);
  Key(512, 5000, 0x22);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 512u);
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 256u);

  MediaCryptoUnderTest early_sender;
  Deliver(early_sender.crypto, KeyCommand(MeetingKeyBytes(0x22), 512, 0));
  const auto new_packet = EncryptPacket(early_sender.crypto, Plaintext(20), kSender, kSelector, 2);
  ASSERT_TRUE(old_packet && new_packet);
  EXPECT_EQ(Decrypt(*new_packet), Plaintext(20));

  object_.clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 256u);
  object_.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 512u);
  const auto after_switch = Encrypt(20);
  ASSERT_TRUE(after_switch);
  EXPECT_EQ(crypto_.GetGeneration(after_switch->data(), 56, 2), 512u);

  object_.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Decrypt(*old_packet), Plaintext(20));
  object_.clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(Decrypt(*old_packet));
  EXPECT_THAT(Lines().back(), HasSubstr("is too old to be used for decryption"));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, OlderGenerationIsStoredButNotScheduled) {
  Key(512, 0);
  Key(256, 0);
  EXPECT_THAT(Lines(),
              ElementsAre(StartsWith("MessageFromIMeeting:2: failed to process MK message: 1: "
                                     "attempting to schedule a older generation. gen=")));
  EXPECT_TRUE(crypto_.HasMeetingKey(256));
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 512u);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 512u);
}

TEST_F(StandaloneE2EEMeetingCryptoTest, DelayBeyondTheClockRangeIsRefused) {
  Key(256, std::numeric_limits<uint64_t>::max());
  EXPECT_THAT(Lines(),
              ElementsAre(StartsWith("MessageFromIMeeting:2: failed to process MK message: ")));
  EXPECT_TRUE(crypto_.HasMeetingKey(256));
  EXPECT_EQ(crypto_.GetLatestGeneration(), 256u);
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 0u);
  // The longest delay that still is a clock time is scheduled.
  Key(256, std::numeric_limits<int64_t>::max() / 1000000);
  EXPECT_THAT(Lines(), SizeIs(1));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, MessagesWithoutAKeyChangeNothing) {
  const std::string garbage = "\xff\xff\xff";
  Deliver(crypto_, garbage);
  EXPECT_THAT(Lines(), ElementsAre("MessageFromIMeeting:1: failed to parse message: 6001: parsing "
                                   "message error: client.MeetingCryptoMessage",
                                   "MessageFromIMeeting:3: unknown message, skipping"));
  object_.log.Clear();
  client::MeetingCryptoMessage leave;
  leave.mutable_leave_meeting();
  leave.set_version(1);
  Deliver(crypto_, leave.SerializeAsString());
  EXPECT_THAT(Lines(), ElementsAre("MessageFromIMeeting:3: unknown message, skipping"));
  EXPECT_EQ(crypto_.GetLatestGeneration(), 0u);
  EXPECT_FALSE(crypto_.HasMeetingKey(0));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, ExtractReadsTheCommandWithoutStoringIt) {
  const std::string message = KeyCommand(MeetingKeyBytes(9), 768, 1234);
  std::string key;
  uint32_t generation = 0;
  uint64_t delay = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  ASSERT_TRUE(crypto_.ExtractMeetingKeyFromMCMMessage(key, generation, delay, bytes,
                                                      static_cast<uint32_t>(message.size())));
  EXPECT_EQ(key, std::string(32, '\x09'));
  EXPECT_EQ(generation, 768u);
  EXPECT_EQ(delay, 1234u);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 0u);
  EXPECT_FALSE(crypto_.HasMeetingKey(768));
  EXPECT_THAT(Lines(), IsEmpty());

  client::MeetingCryptoMessage other;
  other.mutable_set_role();
  const std::string other_bytes = other.SerializeAsString();
  EXPECT_FALSE(crypto_.ExtractMeetingKeyFromMCMMessage(
      key, generation, delay, reinterpret_cast<const uint8_t*>(other_bytes.data()),
      static_cast<uint32_t>(other_bytes.size())));
  const uint8_t garbage[] = {0xff, 0xff};
  EXPECT_FALSE(crypto_.ExtractMeetingKeyFromMCMMessage(key, generation, delay, garbage, 2));
  EXPECT_THAT(Lines(),
              ElementsAre("ExtractMeetingKeyFromMCMMessage:2: not a meeting key message",
                          "ExtractMeetingKeyFromMCMMessage:1: failed to parse message: internal "
                          "error during ExtractMeetingKeyFromMCMMessage: parsing message error: "
                          "client.MeetingCryptoMessage"));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, NullBuffersAreRefused) {
  Key(256, 0);
  const auto packet = Encrypt(10);
  ASSERT_TRUE(packet);
  uint32_t size = 0;
  std::vector<uint8_t> out(100);
  EXPECT_FALSE(crypto_.Encrypt(nullptr, &size, out.data(), 10, kSender.data(), 4, kSelector, 2));
  EXPECT_FALSE(crypto_.Encrypt(out.data(), &size, nullptr, 10, kSender.data(), 4, kSelector, 2));
  EXPECT_FALSE(
      crypto_.Decrypt(out.data(), nullptr, packet->data(), 46, kSender.data(), 4, kSelector, 2));
  EXPECT_FALSE(crypto_.Decrypt(out.data(), &size, nullptr, 46, kSender.data(), 4, kSelector, 2));
  EXPECT_EQ(crypto_.GetGeneration(nullptr, 46, 2), 0u);
  EXPECT_FALSE(crypto_.PlaintextSizeEstimate(size, nullptr, 46, 2));
  crypto_.MessageFromIMeeting(nullptr, 10);
  EXPECT_THAT(Lines(), SizeIs(8));
  EXPECT_THAT(Lines()[0], HasSubstr("out is null"));
}

TEST_F(StandaloneE2EEMeetingCryptoTest, ReplacedKeyOfAGenerationIsUsedFromThenOn) {
  Key(256, 0, 0x01);
  const auto first = Encrypt(10);
  Key(256, 0, 0x02);
  const auto second = Encrypt(10);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(Decrypt(*first));
  EXPECT_EQ(Decrypt(*second), Plaintext(10));
}

// A new meeting-key message renames the meeting for every stored
// generation, not only its own: a key schedule this thread prepared under
// the old names must not open the packets made under the new ones.
TEST_F(StandaloneE2EEMeetingCryptoTest, RenamedMeetingIsNotServedFromAPreparedKey) {
  Key(256, 0, 0x01);
  const auto old_names = Encrypt(10);
  ASSERT_TRUE(old_names);
  ASSERT_EQ(Decrypt(*old_names), Plaintext(10));

  MediaCryptoUnderTest renamed_sender;
  Deliver(renamed_sender.crypto, KeyCommand(MeetingKeyBytes(0x01), 256, 0, "renamed", "uuid-2"));
  const auto new_names = EncryptPacket(renamed_sender.crypto, Plaintext(10), kSender, kSelector, 2);
  ASSERT_TRUE(new_names);
  Deliver(crypto_, KeyCommand(MeetingKeyBytes(0x02), 300, 1000, "renamed", "uuid-2"));

  EXPECT_EQ(Decrypt(*new_names), Plaintext(10));
  EXPECT_FALSE(Decrypt(*old_names));
}

// A thread reuses the key addresses it read last while the keys stay as they
// were; an object made in the storage of one that is gone, with the same
// generation, must still encrypt under its own key.
TEST(StandaloneE2EEMeetingCryptoReuseTest, ObjectMadeWhereAnotherWasEncryptsUnderItsOwnKey) {
  std::optional<MediaCryptoUnderTest> object;
  object.emplace();
  Deliver(object->crypto, KeyCommand(MeetingKeyBytes(0x01), 256, 0));
  ASSERT_TRUE(EncryptPacket(object->crypto, Plaintext(10), kSender, kSelector, 2));
  object.reset();
  object.emplace();
  Deliver(object->crypto, KeyCommand(MeetingKeyBytes(0x02), 256, 0));
  const auto packet = EncryptPacket(object->crypto, Plaintext(10), kSender, kSelector, 2);
  ASSERT_TRUE(packet);
  EXPECT_EQ(ReferenceOpen(*packet, MeetingKeyBytes(0x02), kSelector), Plaintext(10));
}

// Once a sender's key is cached, a packet costs no heap allocation either
// way.
TEST_F(StandaloneE2EEMeetingCryptoTest, CachedKeyPacketsAllocateNothing) {
  if (!testing_util::HeapAllocationCount::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  Key(256, 0);
  const auto plaintext = Plaintext(1200);
  std::vector<uint8_t> packet(1300);
  std::vector<uint8_t> opened(1300);
  uint32_t packet_size = 0;
  uint32_t opened_size = 0;
  const auto encrypt = [&] {
    return crypto_.Encrypt(packet.data(), &packet_size, plaintext.data(), 1200, kSender.data(),
                           static_cast<uint32_t>(kSender.size()), kSelector, 2);
  };
  const auto decrypt = [&] {
    return crypto_.Decrypt(opened.data(), &opened_size, packet.data(), packet_size, kSender.data(),
                           static_cast<uint32_t>(kSender.size()), kSelector, 2);
  };
  ASSERT_TRUE(encrypt() && decrypt());
  testing_util::HeapAllocationCount allocations;
  const bool ok = encrypt() && decrypt();
  EXPECT_EQ(allocations.Count(), 0);
  EXPECT_TRUE(ok);
}

// More senders than one thread keeps key schedules for, in turns, so that
// every packet after the first round meets a replaced schedule.
TEST_F(StandaloneE2EEMeetingCryptoTest, ManySendersInTurnAllRoundTrip) {
  Key(256, 0);
  for (int round = 0; round < 3; ++round) {
    for (uint8_t s = 0; s < 40; ++s) {
      const std::vector<uint8_t> sender = {0x09, s};
      const auto packet = EncryptPacket(crypto_, Plaintext(30), sender, kSelector, 2);
      ASSERT_TRUE(packet);
      EXPECT_EQ(DecryptPacket(crypto_, *packet, sender, kSelector, 2), Plaintext(30));
    }
  }
  EXPECT_THAT(Lines(), IsEmpty());
}

std::vector<std::string>& FactoryLines() {
  static std::vector<std::string> lines;
  return lines;
}

void RecordFactoryLine(const char* line) { FactoryLines().emplace_back(line); }

TEST(CreateE2EEMeetingCryptoTest, LogsThroughTheGivenFunctionOrNotAtAll) {
  const aesgcm::LogFunction record = &RecordFactoryLine;
  const auto logging = aesgcm::CreateE2EEMeetingCrypto(record);
  FactoryLines().clear();
  EXPECT_FALSE(EncryptPacket(*logging, Plaintext(10), kSender, kSelector, 2));
  EXPECT_THAT(FactoryLines(), ElementsAre(StartsWith("Encrypt:1: failed to get encrypt key: ")));

  const aesgcm::LogFunction none = nullptr;
  const auto silent = aesgcm::CreateE2EEMeetingCrypto(none);
  Deliver(*silent, "\xff");
  EXPECT_FALSE(EncryptPacket(*silent, Plaintext(10), kSender, kSelector, 2));
  EXPECT_FALSE(DecryptPacket(*silent, {1, 2, 3}, kSender, kSelector, 2));
  uint32_t size = 0;
  EXPECT_FALSE(silent->CiphertextSizeEstimate(size, 1, 3));
  EXPECT_EQ(silent->GetGeneration(nullptr, 0, 2), 0u);
  Deliver(*silent, KeyCommand(MeetingKeyBytes(4), 256, 0));
  const auto packet = EncryptPacket(*silent, Plaintext(10), kSender, kSelector, 2);
  ASSERT_TRUE(packet);
  EXPECT_EQ(DecryptPacket(*silent, *packet, kSender, kSelector, 2), Plaintext(10));
  EXPECT_THAT(FactoryLines(), SizeIs(1));
}

// AES-256-GCM may come from an ENGINE rather than a provider: packets are
// sealed and opened under it, and open without it.
TEST(CreateE2EEMeetingCryptoTest, SealsAndOpensUnderAnEngineCipher) {
  const aesgcm::LogFunction none = nullptr;
  std::optional<std::vector<uint8_t>> packet;
  {
    const EngineGcmCipher engine;
    const auto crypto = aesgcm::CreateE2EEMeetingCrypto(none);
    Deliver(*crypto, KeyCommand(MeetingKeyBytes(4), 256, 0));
    packet = EncryptPacket(*crypto, Plaintext(10), kSender, kSelector, 2);
    ASSERT_TRUE(packet) << "no packet sealed under the engine cipher";
    EXPECT_EQ(DecryptPacket(*crypto, *packet, kSender, kSelector, 2), Plaintext(10));
    EXPECT_GT(engine.ContextsInitialised(), 0);
  }
  const auto plain = aesgcm::CreateE2EEMeetingCrypto(none);
  Deliver(*plain, KeyCommand(MeetingKeyBytes(4), 256, 0));
  EXPECT_EQ(DecryptPacket(*plain, *packet, kSender, kSelector, 2), Plaintext(10));
}

// Under an engine cipher a packet whose tag, last ciphertext byte or
// generation was changed, or that was cut short, is refused, for every
// plaintext size from empty up; the good packet still opens afterwards.
TEST(CreateE2EEMeetingCryptoTest, UnderAnEngineCipherADamagedPacketIsRefused) {
  const aesgcm::LogFunction none = nullptr;
  const EngineGcmCipher engine;
  const auto crypto = aesgcm::CreateE2EEMeetingCrypto(none);
  Deliver(*crypto, KeyCommand(MeetingKeyBytes(4), 256, 0));
  for (size_t n : {size_t{0}, size_t{1}, size_t{10}, size_t{1200}}) {
    SCOPED_TRACE(n);
    const auto packet = EncryptPacket(*crypto, Plaintext(n), kSender, kSelector, 2);
    ASSERT_TRUE(packet) << "no packet sealed under the engine cipher";
    std::vector<std::vector<uint8_t>> damaged;
    for (size_t from_end : {size_t{1}, size_t{16}}) {
      std::vector<uint8_t> changed = *packet;
      changed[changed.size() - from_end] ^= 0x01;
      damaged.push_back(changed);
    }
    if (n > 0) {
      std::vector<uint8_t> changed = *packet;
      changed[changed.size() - 17] ^= 0x01;
      damaged.push_back(changed);
    }
    damaged.emplace_back(packet->begin(), packet->end() - 1);
    damaged.emplace_back(packet->begin(), packet->end() - 16);
    for (const auto& bad : damaged) {
      EXPECT_FALSE(DecryptPacket(*crypto, bad, kSender, kSelector, 2))
          << "a damaged packet of " << bad.size() << " bytes was opened";
    }
    EXPECT_EQ(DecryptPacket(*crypto, *packet, kSender, kSelector, 2), Plaintext(n));
  }
}

}  // namespace
}  // namespace jexobase::testing
