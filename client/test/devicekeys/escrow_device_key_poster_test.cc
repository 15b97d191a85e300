// The poster of a per-user context in oneshot mode, over a user whose chain
// state (written field by field) names an escrow device and holds its key.

#include "devicekeys/escrow_device_key_poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/hex.h"
#include "devicekeys/device_key_provider.h"
#include "devicekeys/escrow_chain_state.h"
#include "runtime/global_context.h"
#include "sigchain/user.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::LoggedMessages;
using testing::TestUserContext;
using testing_util::ThrowsInternalError;

const std::string kOwn = "device-aaaaaaa01";
const std::string kEscrow = testing::kEscrowDeviceID;

class EscrowDeviceKeyPosterTest : public ::testing::Test {
 protected:
  EscrowDeviceKeyPosterTest() {
    poster = EscrowDeviceKeyPoster::Make(
        &tc.gctx, userOf(testing::EscrowChainState(testing::SerializedDeviceKey(escrow_key))));
  }

  std::shared_ptr<const User> userOf(const client::UserChainState& state) {
    return std::make_shared<User>(&tc.gctx, std::make_unique<user_sigchain::State>(state));
  }

  void ensure() { poster->EnsureDeviceKey(tc.ctx, provider, {}); }

  std::vector<std::string> logged(const std::string& function) const {
    return LoggedMessages(tc.logger, "EscrowDeviceKeyPoster", function);
  }

  // The summary line of EnsureDeviceKey for a key and a device id.
  static std::string summary(const DeviceKey& key, const std::string& device_id) {
    return "device key uid: alice hw_id: hwid-p2 dk: " + key.PublicSigningKeyHex() +
           " jbid: " + hexEncodeUnchecked(device_id);
  }

  void expectInstalled(const DeviceKey& key, const std::string& device_id) const {
    ASSERT_TRUE(provider.HasDeviceKey());
    EXPECT_EQ(provider.GetDeviceKey().Serialize(), key.Serialize());
    EXPECT_EQ(tc.gctx.GetJBDeviceIDAllowEmpty(), device_id);
  }

  TestUserContext tc{"alice"};
  const DeviceKey escrow_key = testing::ForgeBoxDeviceKey(0x31);
  DeviceKeyProvider provider{nullptr};
  std::unique_ptr<EscrowDeviceKeyPoster> poster;
};

TEST_F(EscrowDeviceKeyPosterTest, MakeNeedsAnEscrowDeviceWhoseKeyTheStateHolds) {
  struct Case {
    const char* name;
    client::UserChainState state;
    int ext_code;
    ::testing::Matcher<const std::string&> message;
  };
  const std::vector<Case> cases = {
      {"no escrow device", testing::UserChain({{1, kOwn, 1}}), 188,
       EndsWith("no escrow device: cannot start oneshot mode")},
      {"escrow key not held", testing::EscrowChainState(std::nullopt), 123,
       HasSubstr("Escrow device key is not available")},
      {"escrow key unparsable", testing::EscrowChainState("not a device key"), 123,
       HasSubstr("Escrow device key is not available")},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { EscrowDeviceKeyPoster::Make(&tc.gctx, userOf(c.state)); },
                ThrowsInternalError<ClientException>(1, c.ext_code, c.message))
        << c.name;
  }
}

TEST_F(EscrowDeviceKeyPosterTest, EnsureOnAnEmptyProviderInstallsTheEscrowKeyAndId) {
  ensure();
  expectInstalled(escrow_key, kEscrow);
  EXPECT_THAT(logged("EnsureDeviceKey"), ElementsAre("+ ", summary(escrow_key, kEscrow), "- "));
}

TEST_F(EscrowDeviceKeyPosterTest, EnsureOnAHeldProviderKeepsItsKeyAndId) {
  const DeviceKey own_key = testing::ForgeBoxDeviceKey(0x41);
  provider.SetDeviceKey(std::make_unique<DeviceKey>(own_key));
  tc.gctx.setJBDeviceID(JBDeviceID(kOwn));
  ensure();
  expectInstalled(own_key, kOwn);
  EXPECT_THAT(logged("EnsureDeviceKey"),
              ElementsAre("+ ", "already has a device key", summary(own_key, kOwn), "- "));
}

TEST_F(EscrowDeviceKeyPosterTest, EnsureOutsideAWorkerThreadChangesNothing) {
  EXPECT_THAT(
      [&] {
        poster->EnsureDeviceKey(Context::NewMainThreadContext(Context::JB_SERVICE), provider, {});
      },
      ThrowsInternalError<InternalError>(1, 65, HasSubstr("must be called from a worker thread")));
  EXPECT_FALSE(provider.HasDeviceKey());
  EXPECT_EQ(tc.gctx.GetJBDeviceIDAllowEmpty(), "");
}

// Either clear empties the key and the id and keeps the escrow key for the
// next ensure; ClearDeviceKeyLocal only adds its log line.
TEST_F(EscrowDeviceKeyPosterTest, ClearThenEnsureGivesTheSameKeyAndId) {
  struct Case {
    const char* name;
    std::function<void(IDeviceKeyPoster&, const std::shared_ptr<Context>&, DeviceKeyProvider&)>
        clear;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"ClearCache", &IDeviceKeyPoster::ClearCache, {}},
      {"ClearDeviceKeyLocal",
       &IDeviceKeyPoster::ClearDeviceKeyLocal,
       {"clearing device key and ID"}},
  };
  for (const Case& c : cases) {
    ensure();
    IDeviceKeyPoster& as_interface = *poster;
    c.clear(as_interface, tc.ctx, provider);
    EXPECT_FALSE(provider.HasDeviceKey()) << c.name;
    EXPECT_EQ(tc.gctx.GetJBDeviceIDAllowEmpty(), "") << c.name;
    EXPECT_EQ(logged(c.name), c.logged) << c.name;
    ensure();
    expectInstalled(escrow_key, kEscrow);
  }
}

TEST_F(EscrowDeviceKeyPosterTest, RotateIsRefusedAndChangesNothing) {
  ensure();
  EXPECT_THAT(
      [&] { poster->RotateDeviceKey(tc.ctx, provider); },
      ThrowsInternalError<ClientException>(
          1, 0, ::testing::StrEq("RotateDeviceKey not implemented for EscrowDeviceKeyPoster")));
  expectInstalled(escrow_key, kEscrow);
}

}  // namespace
}  // namespace jexobase
