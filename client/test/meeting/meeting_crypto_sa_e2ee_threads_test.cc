// Media threads encrypt and decrypt while meeting keys keep arriving: the
// object must stay consistent and never hand out an IV twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "media_crypto_fixture.h"

namespace jexobase::testing {
namespace {

constexpr int kThreads = 4;
constexpr int kPacketsPerThread = 300;
constexpr uint32_t kSelector = 3;

TEST(StandaloneE2EEMeetingCryptoThreadsTest, MediaThreadsRunWhileKeysArrive) {
  MediaCryptoUnderTest object;
  Deliver(object.crypto, KeyCommand(MeetingKeyBytes(1), 256, 0));

  // Two threads share each sender, so both contend for one IV sequence.
  const std::array<std::vector<uint8_t>, 2> senders = {std::vector<uint8_t>{0xaa, 0x01},
                                                       std::vector<uint8_t>{0xbb, 0x02}};
  std::array<std::vector<std::vector<uint8_t>>, kThreads> ivs;
  std::atomic<int> failures{0};
  std::atomic<bool> keys_done{false};

  std::vector<std::thread> media;
  for (int t = 0; t < kThreads; ++t) {
    media.emplace_back([&, t] {
      const auto& sender = senders[t % 2];
      const std::vector<uint8_t> plaintext(200, static_cast<uint8_t>(t));
      for (int i = 0; i < kPacketsPerThread; ++i) {
        const auto packet = EncryptPacket(object.crypto, plaintext, sender, kSelector, 2);
        if (!packet) {
          ++failures;
          continue;
        }
        ivs[t].emplace_back(packet->begin() + 3, packet->begin() + 15);
        // The clock stands still, so every generation used stays decryptable.
        if (DecryptPacket(object.crypto, *packet, sender, kSelector, 2) != plaintext) ++failures;
        object.crypto.GetLatestGeneration();
      }
    });
  }
  std::thread keys([&] {
    for (uint32_t generation = 512; generation <= 256 * 40; generation += 256) {
      Deliver(object.crypto,
              KeyCommand(MeetingKeyBytes(static_cast<uint8_t>(generation >> 8)), generation, 0));
    }
    keys_done = true;
  });
  keys.join();
  for (auto& thread : media) thread.join();

  EXPECT_TRUE(keys_done);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(object.crypto.GetLatestGeneration(), 256u * 40);
  for (int s = 0; s < 2; ++s) {
    std::set<std::vector<uint8_t>> distinct;
    size_t total = 0;
    for (int t = s; t < kThreads; t += 2) {
      distinct.insert(ivs[t].begin(), ivs[t].end());
      total += ivs[t].size();
    }
    EXPECT_EQ(distinct.size(), total) << "sender " << s;
  }
  EXPECT_THAT(object.log.Lines(), ::testing::IsEmpty());
}

// A media thread that sent under a key goes on without the key mutex while
// the keys stay as they were; a key replaced from another thread must be
// the one of its next packet.
TEST(StandaloneE2EEMeetingCryptoThreadsTest, KeyReplacedByAnotherThreadServesTheNextPacket) {
  MediaCryptoUnderTest object;
  Deliver(object.crypto, KeyCommand(MeetingKeyBytes(1), 256, 0));
  const std::vector<uint8_t> sender = {0xaa, 0x01};
  const std::vector<uint8_t> plaintext(50, 0x33);
  std::promise<void> first_sent;
  std::promise<void> replaced;
  std::optional<std::vector<uint8_t>> before;
  std::optional<std::vector<uint8_t>> after;
  std::thread media([&, replaced_future = replaced.get_future()] {
    before = EncryptPacket(object.crypto, plaintext, sender, kSelector, 2);
    first_sent.set_value();
    replaced_future.wait();
    after = EncryptPacket(object.crypto, plaintext, sender, kSelector, 2);
  });
  first_sent.get_future().wait();
  Deliver(object.crypto, KeyCommand(MeetingKeyBytes(2), 256, 0));
  replaced.set_value();
  media.join();

  ASSERT_TRUE(before && after);
  EXPECT_EQ(DecryptPacket(object.crypto, *after, sender, kSelector, 2), plaintext);
  EXPECT_FALSE(DecryptPacket(object.crypto, *before, sender, kSelector, 2));
}

}  // namespace
}  // namespace jexobase::testing
