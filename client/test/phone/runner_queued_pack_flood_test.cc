// Early key packs of calls the host never starts share one bounded queue
// with the pack of the call the host is about to start: a flood of packs
// for made-up sessions, within one ring, pushes the genuine partner's pack
// out. A row named Finding fails today.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "phone/queued_key_packs.h"
#include "phone/runner.h"
#include "support/manual_clock.h"
#include "support/phone_key_pack_signer.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"

namespace jexobase {
namespace {

using phone::QueuedKeyPacks;

TEST(RunnerQueuedPackFloodTest, Finding_AFloodOfOtherSessionsPacksLeavesTheRingingCallsPack) {
  testing::ManualClock clock;
  testing::PhoneKeyServer key_server;
  testing::PhoneTestHost host(key_server.server, UserID("abc"), "phone-device-7");
  host.runner().SetClock(&clock);
  ASSERT_TRUE(host.InitAndSignIn());

  host.phone().OnRecvUserMessage("ringing", testing::EarlyKeyPackMessage());
  for (std::size_t i = 0; i < QueuedKeyPacks::kCapacity; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    host.phone().OnRecvUserMessage("flood-" + std::to_string(i), testing::EarlyKeyPackMessage());
  }
  // The host answers the ringing call a second later.
  clock.Advance(std::chrono::seconds(1));
  host.phone().StartCall(UserID("partner"), "partner-hw", "ringing", true);
  EXPECT_EQ(host.LogCount("handling queued PKP"), 1U) << "the ringing call's pack was pushed out";
}

}  // namespace
}  // namespace jexobase
