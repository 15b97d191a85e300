#include "meeting/meeting_crypto_e2ee.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal_error.h"
#include "media_crypto_fixture.h"
#include "meeting/encrypt_key_scheduler.h"
#include "support/manual_clock.h"
#include "support/reference_session_key.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kSenderId("\x01\x00\xa7\x42", 4);
constexpr uint32_t kSelector = 7;

// The meeting-bound crypto whose meeting is a table of keys by generation,
// scheduled on a manual clock. The meeting's own key access is tested with
// the meeting; here only what the crypto object does with the keys.
class TableKeyedCrypto : public aesgcm::E2EEMeetingCrypto {
 public:
  TableKeyedCrypto(ManualClock& clock, LogSink& log)
      : aesgcm::E2EEMeetingCrypto(log.Callback(), nullptr, encryptKeySchedulerFactory(&clock)) {}

  MeetingKey GetMeetingKey(std::uint32_t generation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = keys_.find(generation);
    if (it == keys_.end()) throw InternalError(3005, "no seed for the generation", EXT_CODE_NONE);
    return MeetingKey{it->second};
  }
  void Hold(std::uint32_t generation, uint8_t fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[generation] = MeetingKeyBytes(fill);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::vector<uint8_t>> keys_;
};

class MeetingBoundCryptoTest : public ::testing::Test {
 protected:
  // The package of `payload`, checked to be a result of `generation`.
  std::string Package(const std::string& payload, uint32_t generation) {
    std::string out;
    const auto result = crypto_.EncryptForConfMgr(out, payload, kSenderId, kSelector, std::nullopt);
    EXPECT_TRUE(result.is_result());
    if (result.is_result()) {
      EXPECT_EQ(result.get_result(), generation);
    }
    return out;
  }
  bool Open(const std::string& package, uint32_t generation, std::string& out) {
    return crypto_.DecryptForConfMgr(out, package, kSenderId, kSelector, generation, std::nullopt);
  }

  ManualClock clock_;
  LogSink log_;
  TableKeyedCrypto crypto_{clock_, log_};
};

TEST_F(MeetingBoundCryptoTest, ScheduleTakesTheGenerationsKeyFromTheMeeting) {
  crypto_.Hold(256, 0x31);
  crypto_.Schedule(256, 0);
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 256u);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 256u);
  EXPECT_TRUE(crypto_.HasMeetingKey(256));
  EXPECT_TRUE(EncryptPacket(crypto_, {1, 2, 3}, {1, 2}, kSelector, 2));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(MeetingBoundCryptoTest, ScheduleOfAGenerationTheMeetingLacksOnlyLogs) {
  crypto_.Schedule(512, 0);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(StartsWith("Schedule:1: failed to schedule: 3005: no seed for the")));
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 0u);
  EXPECT_FALSE(crypto_.HasMeetingKey(512));
}

TEST_F(MeetingBoundCryptoTest, PackageIsTheConferenceLayoutAndOpensIndependently) {
  crypto_.Hold(256, 0x31);
  crypto_.Schedule(256, 0);
  const std::string payload = "0123456789";
  const std::string package = Package(payload, 256);
  ASSERT_EQ(package.size(), 45u);
  const std::vector<uint8_t> bytes(package.begin(), package.end());
  EXPECT_EQ(bytes[0], 0x0c);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 13, bytes.begin() + 19),
            (std::vector<uint8_t>{0x00, 0x00, 0x0a, 0x00, 0x00, 0x00}));

  // The session key of the meeting's ids (empty without a meeting), the
  // sender and the selector; no associated data.
  const auto key =
      ReferenceSessionKey(MeetingKeyBytes(0x31), "", "",
                          std::vector<uint8_t>(kSenderId.begin(), kSenderId.end()), kSelector);
  std::vector<uint8_t> plaintext;
  ASSERT_TRUE(ReferenceAesGcmOpen(key, bytes.data() + 1, {},
                                  std::vector<uint8_t>(bytes.begin() + 19, bytes.begin() + 29),
                                  bytes.data() + 29, plaintext));
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), payload);

  std::string out;
  EXPECT_TRUE(Open(package, 256, out));
  EXPECT_EQ(out, payload);
}

TEST_F(MeetingBoundCryptoTest, PackagesOfOneSenderNeverShareAnIV) {
  crypto_.Hold(256, 0x31);
  crypto_.Schedule(256, 0);
  const std::string first = Package("payload", 256);
  const std::string second = Package("payload", 256);
  EXPECT_NE(first.substr(1, 12), second.substr(1, 12));
  const auto packet = EncryptPacket(
      crypto_, {1, 2, 3}, std::vector<uint8_t>(kSenderId.begin(), kSenderId.end()), kSelector, 2);
  ASSERT_TRUE(packet);
  // A media packet of the same sender and selector continues the sequence:
  // its IV follows a 2-byte length prefix and the IV length byte.
  EXPECT_NE(std::string(packet->begin() + 3, packet->begin() + 15), second.substr(1, 12));
}

TEST_F(MeetingBoundCryptoTest, EncryptBeforeAnyKeyIsAnErrorOfCodeOne) {
  std::string out;
  const auto result =
      crypto_.EncryptForConfMgr(out, "0123456789", kSenderId, kSelector, std::nullopt);
  ASSERT_FALSE(result.is_result());
  EXPECT_EQ(result.get_error().get_error_code(), 1);
  EXPECT_EQ(result.get_error().get_error_msg(), "error during EncryptForConfMgr: std::exception");
  EXPECT_THAT(log_.Lines(),
              ElementsAre(StartsWith("EncryptForConfMgr:1: failed to get encrypt key: ")));
}

TEST_F(MeetingBoundCryptoTest, DecryptFailuresGiveFalseAndNoBytes) {
  crypto_.Hold(256, 0x31);
  crypto_.Schedule(256, 0);
  const std::string package = Package("0123456789", 256);
  struct Case {
    const char* name;
    std::string package;
    uint32_t generation;
    const char* logged;
  };
  std::string tampered = package;
  tampered[20] ^= 0x01;
  const Case cases[] = {
      {"unknown generation", package, 512, "3005"},
      {"changed ciphertext", tampered, 256, ""},
      {"cut package", package.substr(0, 30), 256, ""},
      {"empty package", "", 256, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::string out = "left over";
    EXPECT_FALSE(Open(c.package, c.generation, out));
    EXPECT_THAT(out, IsEmpty());
    ASSERT_EQ(log_.Lines().size(), 1u);
    EXPECT_THAT(log_.Lines()[0], StartsWith("DecryptForConfMgr:1: failed to decrypt: "));
    EXPECT_THAT(log_.Lines()[0], HasSubstr(c.logged));
  }
}

TEST_F(MeetingBoundCryptoTest, AGenerationRetiredMoreThanTenSecondsAgoNoLongerDecrypts) {
  crypto_.Hold(256, 0x31);
  crypto_.Hold(512, 0x32);
  crypto_.Schedule(256, 0);
  const std::string old_package = Package("0123456789", 256);
  crypto_.Schedule(512, 0);
  std::string out;
  EXPECT_TRUE(Open(old_package, 256, out));
  clock_.Advance(std::chrono::seconds(11));
  log_.Clear();
  EXPECT_FALSE(Open(old_package, 256, out));
  EXPECT_THAT(log_.Lines(), ElementsAre(HasSubstr("is too old to be used for decryption")));
  EXPECT_TRUE(Open(Package("0123456789", 512), 512, out));
}

}  // namespace
}  // namespace jexobase::testing
