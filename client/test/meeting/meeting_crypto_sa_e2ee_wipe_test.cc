// Meeting keys are secrets: every copy the media crypto makes on the way in
// and on the way to a session key must be wiped before its memory is freed.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_crypto_fixture.h"
#include "support/freed_memory_watch.h"

namespace jexobase::testing {
namespace {

using testing_util::FreedMemoryWatch;

const std::vector<uint8_t> kSender = {0x01, 0x00, 0xa7, 0x42};
constexpr uint32_t kSelector = 7;

// 32 bytes with no repeated run, different for every `first`, so that any
// 16 of them found in freed memory can only come from this key.
std::vector<uint8_t> TelltaleKey(uint8_t first) {
  std::vector<uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + 7 * i);
  return key;
}

// Every copy of 24 bytes or more of the key holds one of these 16-byte runs.
// Made before a watch starts: freeing them must not count.
std::vector<std::vector<uint8_t>> KeyRuns(const std::vector<uint8_t>& key) {
  std::vector<std::vector<uint8_t>> runs;
  for (std::size_t offset : {0, 8, 16}) {
    runs.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(offset),
                      key.begin() + static_cast<std::ptrdiff_t>(offset + 16));
  }
  return runs;
}

class MediaCryptoWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  }
};

TEST_F(MediaCryptoWipeTest, DeliveredKeyCommandLeavesNoCopyInFreedMemory) {
  const auto key = TelltaleKey(0x11);
  const std::string command = KeyCommand(key, 256, 0);
  const auto runs = KeyRuns(key);
  struct Case {
    const char* name;
    bool key_already_stored;
    // Cut inside the last field: the key is parsed before the parse fails.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"first command", false, command},
      {"command replacing the stored key", true, command},
      {"truncated command", false, command.substr(0, command.size() - 1)},
  };
  for (auto const& c : cases) {
    MediaCryptoUnderTest object;
    if (c.key_already_stored) Deliver(object.crypto, command);
    {
      FreedMemoryWatch watch(runs);
      Deliver(object.crypto, c.message);
      EXPECT_EQ(watch.Hits(), 0) << c.name;
    }
    EXPECT_EQ(object.crypto.HasMeetingKey(256), c.message == command) << c.name;
  }
}

TEST_F(MediaCryptoWipeTest, FirstPacketsOnAFreshThreadLeaveNoCopyInFreedMemory) {
  MediaCryptoUnderTest object;
  // A key no other test uses, so that the process-wide cache derives it here.
  const auto key = TelltaleKey(0x23);
  const auto runs = KeyRuns(key);
  Deliver(object.crypto, KeyCommand(key, 256, 0));
  const std::vector<uint8_t> plaintext(100, 0x42);
  std::optional<std::vector<uint8_t>> opened;
  {
    FreedMemoryWatch watch(runs);
    std::thread media([&] {
      const auto packet = EncryptPacket(object.crypto, plaintext, kSender, kSelector, 2);
      if (packet) opened = DecryptPacket(object.crypto, *packet, kSender, kSelector, 2);
    });
    media.join();
    EXPECT_EQ(watch.Hits(), 0);
  }
  EXPECT_EQ(opened, plaintext);
}

// A media thread holds the key it last used until it exits; when the object
// is gone by then, the thread's exit frees the key's last copy.
TEST_F(MediaCryptoWipeTest, KeyHeldByAThreadIsWipedAtThreadExit) {
  auto object = std::make_unique<MediaCryptoUnderTest>();
  const auto key = TelltaleKey(0x35);
  const auto runs = KeyRuns(key);
  Deliver(object->crypto, KeyCommand(key, 256, 0));
  std::promise<bool> encrypted;
  std::promise<void> object_gone;
  std::thread media([&] {
    encrypted.set_value(
        EncryptPacket(object->crypto, std::vector<uint8_t>(10, 1), kSender, kSelector, 2)
            .has_value());
    object_gone.get_future().wait();
  });
  EXPECT_TRUE(encrypted.get_future().get());
  {
    FreedMemoryWatch watch(runs);
    object.reset();
    object_gone.set_value();
    media.join();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase::testing
