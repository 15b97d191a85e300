// The host keeps a meeting's media crypto for its media threads and destroys
// the facade while those threads still hand it packets it cannot decrypt:
// every failure logs, and each line either ends before the facade's logger
// goes or is dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/i_meeting.h"
#include "api/meeting_desc.h"
#include "core/logger.h"
#include "facade/jexobase.h"
#include "support/fake_meeting_app.h"
#include "support/jexobase_test_host.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using testing::JexobaseTestHost;

constexpr int kRounds = 8;
constexpr int kMediaThreads = 4;
// Bounds each thread's work when the destroy is slow to come.
constexpr int kPacketsPerThread = 20000;

// A packet that no key opens: decrypting it fails and logs.
void DecryptUndecryptable(aesgcm::IE2EEMeetingCrypto& crypto) {
  std::vector<std::uint8_t> packet(64, 0x5a);
  std::vector<std::uint8_t> out(256);
  std::uint32_t out_size = static_cast<std::uint32_t>(out.size());
  const std::uint8_t sender[] = {1, 2};
  EXPECT_FALSE(crypto.Decrypt(out.data(), &out_size, packet.data(),
                              static_cast<std::uint32_t>(packet.size()), sender, sizeof sender, 0,
                              0));
}

// What the test and the facade's logger share: the logger goes with the
// facade.
struct HeldLine {
  std::atomic<bool> holding{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_while_inside{false};
};

// The facade's logger: holds the first failed decryption's line until the facade
// is being destroyed, and a little longer, to see whether the destroy ends
// while the line is still being written.
class HoldingLogger : public ILogger {
 public:
  explicit HoldingLogger(std::shared_ptr<HeldLine> held) : held_(std::move(held)) {}
  void Log(const std::shared_ptr<Context>&, const std::string& line, const LogLevel&) override {
    if (line.find("failed to decrypt") == std::string::npos || held_->holding.exchange(true)) {
      return;
    }
    testing_util::Eventually([&] { return held_->destroying.load(); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!held_->destroyed && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (held_->destroyed) held_->destroyed_while_inside = true;
  }

 private:
  const std::shared_ptr<HeldLine> held_;
};

std::shared_ptr<aesgcm::IE2EEMeetingCrypto> CryptoOfANewMeeting(
    JexobaseTestHost& host, testing::FakeMeetingApp& meeting_app,
    std::shared_ptr<IMeeting>& meeting) {
  const MeetingDesc desc{"meeting-1", "instance-1", MeetingType::MASTER};
  host.SignIn();
  EXPECT_TRUE(host.PumpUntilAnswers(1));
  auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                            desc, &meeting_app);
  EXPECT_TRUE(made.is_result()) << made.get_error().printf();
  if (!made.is_result()) return nullptr;
  meeting = made.get_result();
  return meeting->GetE2EEMeetingCrypto();
}

TEST(JexobaseMediaCryptoTeardownTest, TheDestroyWaitsForALineAMediaThreadIsWriting) {
  testing::FakeMeetingApp meeting_app;
  JexobaseTestHost host;
  const auto held = std::make_shared<HeldLine>();
  host.facade().setLogger(std::make_unique<HoldingLogger>(held));
  ASSERT_TRUE(host.Init());
  std::shared_ptr<IMeeting> meeting;
  const auto crypto = CryptoOfANewMeeting(host, meeting_app, meeting);
  ASSERT_TRUE(crypto);

  std::thread media([&] { DecryptUndecryptable(*crypto); });
  const bool holding = testing_util::Eventually([&] { return held->holding.load(); });
  held->destroying = true;
  host.Restart();
  held->destroyed = true;
  media.join();
  ASSERT_TRUE(holding);
  EXPECT_FALSE(held->destroyed_while_inside);
}

TEST(JexobaseMediaCryptoTeardownTest, MediaThreadsLogWhileTheFacadeIsDestroyed) {
  const MeetingDesc desc{"meeting-1", "instance-1", MeetingType::MASTER};
  for (int round = 0; round < kRounds; ++round) {
    testing::FakeMeetingApp meeting_app;
    JexobaseTestHost host;
    ASSERT_TRUE(host.Init());
    host.SignIn();
    ASSERT_TRUE(host.PumpUntilAnswers(1));
    auto made = host.jexobase().CreateMeeting(JexobaseTestHost::kUID, JexobaseTestHost::kHardwareID,
                                              desc, &meeting_app);
    ASSERT_TRUE(made.is_result()) << made.get_error().printf();
    const std::shared_ptr<IMeeting> meeting = made.get_result();
    const std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto = meeting->GetE2EEMeetingCrypto();
    ASSERT_TRUE(crypto);

    std::atomic<bool> destroyed{false};
    std::vector<std::thread> media;
    for (int t = 0; t < kMediaThreads; ++t) {
      media.emplace_back([&] {
        for (int i = 0; i < kPacketsPerThread && !destroyed; ++i) DecryptUndecryptable(*crypto);
        // Packets after the facade is gone are refused and log nowhere.
        DecryptUndecryptable(*crypto);
      });
    }
    // The facade first; the meeting and its crypto are released after it.
    host.Restart();
    destroyed = true;
    for (auto& thread : media) thread.join();
  }
}

}  // namespace
}  // namespace jexobase
