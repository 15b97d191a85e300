// A phone call between two users, each phone object on a host of its own
// with its own main thread, both on one key server: the hosts carry the
// call's messages, both sides agree on the keys and the security code, media
// crosses both ways from a media thread, and the call ends with both objects
// taken down.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/create_jexo_phone_crypto.h"
#include "api/i_jexo_phone_crypto.h"
#include "core/error_or_result.h"
#include "support/phone_call_relay.h"
#include "support/phone_key_server.h"
#include "support/phone_media_packets.h"
#include "support/system_phone_user.h"
#include "support/thread_count.h"

namespace jexobase::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kSession = "call-5b21";

bool SignedIn(SystemPhoneUser& user) {
  const std::vector<InitAnswer> answers = user.host().app().InitAnswers();
  return !answers.empty() && answers.back().success;
}

bool HasKeys(SystemPhoneUser& user) { return !user.host().Keys(kSession).empty(); }

ErrorOrResult<std::string> SecurityCode(SystemPhoneUser& user) {
  return user.loop().Call([&] { return user.host().phone().GetCallerSecurityCode(kSession); });
}

// What one side's media thread sees of the other's packets.
struct MediaOutcome {
  std::size_t opened = 0;
  std::size_t refused_changed = 0;
};

// Every voice frame one side seals opens, unchanged, on the other side; a
// frame changed on the way does not.
MediaOutcome CrossMedia(IJexoPhoneCrypto& from, IJexoPhoneCrypto& to, std::uint8_t tag) {
  MediaOutcome outcome;
  for (std::size_t size : {1U, 20U, 160U, 960U}) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(tag + i);
    Bytes packet = SealMediaPacket(from, frame);
    Bytes opened;
    if (OpenMediaPacket(to, packet, &opened) && opened == frame) ++outcome.opened;
    packet[packet.size() / 2] ^= 0x40;
    if (!OpenMediaPacket(to, packet)) ++outcome.refused_changed;
  }
  return outcome;
}

class PhoneCallScenarioTest : public ::testing::Test {
 protected:
  // Each host reads the other's messages on its turns.
  void TearDown() override {
    alice.Stop();
    bob.Stop();
  }

  PhoneKeyServer key_server;
  SystemPhoneUser alice{key_server.server, UserID("alice"), "alice-phone"};
  SystemPhoneUser bob{key_server.server, UserID("bob"), "bob-phone"};
  PhoneCallRelay relay{alice.host(), bob.host(), kSession};
};

TEST_F(PhoneCallScenarioTest, TwoUsersAgreeTalkAndHangUp) {
  // The hosts' own threads are up; what the phone objects start comes on
  // top of them and must be gone when both are taken down.
  const std::size_t threads_before = ThreadCount();
  alice.SignIn();
  bob.SignIn();
  ASSERT_TRUE(WaitUntil([&] { return SignedIn(alice) && SignedIn(bob); }));
  alice.Carry(relay);
  bob.Carry(relay);

  alice.loop().Call(
      [&] { alice.host().phone().StartCall(UserID("bob"), "bob-phone", kSession, true); });
  bob.loop().Call(
      [&] { bob.host().phone().StartCall(UserID("alice"), "alice-phone", kSession, false); });
  ASSERT_TRUE(WaitUntil([&] { return HasKeys(alice) && HasKeys(bob); }));

  const std::vector<CallKeys> alice_keys = alice.host().Keys(kSession);
  const std::vector<CallKeys> bob_keys = bob.host().Keys(kSession);
  ASSERT_EQ(alice_keys.size(), 1U);
  ASSERT_EQ(bob_keys.size(), 1U);
  EXPECT_EQ(alice_keys[0].encryption_key.size(), 32U);
  EXPECT_EQ(alice_keys[0].encryption_key, bob_keys[0].decryption_key);
  EXPECT_EQ(alice_keys[0].decryption_key, bob_keys[0].encryption_key);
  EXPECT_NE(alice_keys[0].encryption_key, alice_keys[0].decryption_key);

  const ErrorOrResult<std::string> alice_code = SecurityCode(alice);
  const ErrorOrResult<std::string> bob_code = SecurityCode(bob);
  ASSERT_TRUE(alice_code.is_result()) << alice_code.get_error().get_error_msg();
  ASSERT_TRUE(bob_code.is_result()) << bob_code.get_error().get_error_msg();
  EXPECT_EQ(alice_code.get_result(), bob_code.get_result());
  EXPECT_EQ(alice_code.get_result().size(), 40U);
  EXPECT_TRUE(std::all_of(alice_code.get_result().begin(), alice_code.get_result().end(),
                          [](unsigned char c) { return std::isdigit(c) != 0; }));

  // The media runs on a thread of its own, as a host's media engine does,
  // while both hosts' loops keep turning.
  MediaOutcome to_bob;
  MediaOutcome to_alice;
  std::thread media([&] {
    const std::shared_ptr<IJexoPhoneCrypto> a = CreateJexoPhoneCryptoShared();
    const std::shared_ptr<IJexoPhoneCrypto> b = CreateJexoPhoneCryptoShared();
    if (!a->Init(alice_keys[0].encryption_key, alice_keys[0].decryption_key, "alice") ||
        !b->Init(bob_keys[0].encryption_key, bob_keys[0].decryption_key, "bob")) {
      return;
    }
    to_bob = CrossMedia(*a, *b, 0x11);
    to_alice = CrossMedia(*b, *a, 0x77);
  });
  media.join();
  EXPECT_EQ(to_bob.opened, 4U);
  EXPECT_EQ(to_bob.refused_changed, 4U);
  EXPECT_EQ(to_alice.opened, 4U);
  EXPECT_EQ(to_alice.refused_changed, 4U);

  // Alice hangs up; Bob's host quits with the call still up, and Uninit ends
  // it for him.
  alice.loop().Call([&] { alice.host().phone().EndCall(kSession); });
  EXPECT_FALSE(SecurityCode(alice).is_result());
  alice.loop().Call([&] { alice.host().phone().Uninit(); });
  bob.loop().Call([&] { bob.host().phone().Uninit(); });
  EXPECT_EQ(ThreadCount(), threads_before);

  for (SystemPhoneUser* user : {&alice, &bob}) {
    EXPECT_TRUE(user->host().CallErrors(kSession).empty()) << user->loop().name();
    EXPECT_TRUE(user->host().app().Errors().empty()) << user->loop().name();
    EXPECT_EQ(user->host().Keys(kSession).size(), 1U) << user->loop().name();
  }
  EXPECT_EQ(bob.host().LogCount("ending active calls"), 1U);
}

// A host that quits while its key pack waits on a silent key server: Uninit
// still returns, and takes the call's threads with it.
TEST_F(PhoneCallScenarioTest, QuittingWhileTheKeyServerIsSilentReturns) {
  const std::size_t threads_before = ThreadCount();
  alice.SignIn();
  ASSERT_TRUE(WaitUntil([&] { return SignedIn(alice); }));
  key_server.server.HoldAnswers("signKeyForPhoneCall");
  alice.loop().Call(
      [&] { alice.host().phone().StartCall(UserID("bob"), "bob-phone", kSession, true); });
  ASSERT_TRUE(key_server.server.WaitForHeld(1));

  std::atomic<bool> returned{false};
  alice.loop().Post([&] {
    alice.host().phone().Uninit();
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); })) << "Uninit did not return";
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_TRUE(alice.host().Keys(kSession).empty());
  EXPECT_EQ(alice.host().SentCount(kSession), 0U);
}

}  // namespace
}  // namespace jexobase::testing
