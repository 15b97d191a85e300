#pragma once

// A service signed in as ServiceTestHost's user, whose e-mail chain the key
// server serves (every load of the own user verifies it) and who has no
// user chain yet; with the host's calls to the operations and their answers.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/chain_type.h"
#include "runtime/global_context.h"
#include "service/service.h"
#include "support/chain_device.h"
#include "support/fake_chain_storage.h"
#include "support/forged_side_chains.h"
#include "support/post_user_root.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase::testing {

class SignedInServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed boxes come back with the chain, so that its devices hold the
    // user's key (a backup key or a revocation needs it).
    ServeUnrootedUser(store_, ServiceTestHost::kUID);
    host_.RecordLines();
    ASSERT_TRUE(host_.InitAndSignIn());
    host_.impl().GCtx()->RegisterOnLogoutAndDeprovisionHandler("0-test", [this] { ++logouts_; });
  }

  RecordedCall GetIdentityAndDevices() {
    return host_.Answer("OnGetIdentityAndDevices",
                        [this] { host_.service().GetIdentityAndDevices("list-1"); });
  }
  RecordedCall EnsureDeviceIsProvisioned() {
    return host_.Answer("OnEnsureDeviceIsProvisioned",
                        [this] { host_.service().EnsureDeviceIsProvisioned("ensure-1"); });
  }
  RecordedCall ProvisionFirstDevice() {
    return host_.Answer("OnProvisionFirstDevice",
                        [this] { host_.service().ProvisionFirstDevice("first-1"); });
  }

  // Another device of the user (device id 16 times 0x02); with its root
  // posted by PostOtherRoot.
  ChainDevice& Laptop() {
    if (!laptop_)
      laptop_ = std::make_unique<ChainDevice>(host_.server(), ServiceTestHost::kUID, 0x02);
    return *laptop_;
  }
  void PostLaptopRoot() { PostUserRoot(store_, Laptop().env().gctx(), Laptop().ctx(), "laptop"); }

  JBDeviceID OwnId() { return host_.impl().GetJBDeviceID(); }

  using ServeSwitches = FakeChainStorage::ServeSwitches;
  ServiceTestHost host_;
  FakeChainStorage& store_ = host_.server().StoreChains();
  std::unique_ptr<ChainDevice> laptop_;
  int logouts_ = 0;
};

}  // namespace jexobase::testing
