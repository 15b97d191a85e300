#pragma once

// Alice's user chain grown link by link through the verifier, on a test
// context with a recording inbox, with the devices and per-user keys that
// the user tests and the writer of the user-state fuzz seeds build it from.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sigchain/user.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/proto_user_id.h"
#include "support/recording_inbox_storage.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

class UserChainFixture {
 protected:
  UserChainFixture() {
    inbox_ = tc_.InstallRecordingInbox();
    tc_.gctx.setJBDeviceID(JBDeviceID(first_.id));
  }

  template <typename Inner>
  void Append(const UserLinkDraft<Inner>& draft) {
    const ForgedLink link = forger_.Forge(draft);
    user_builder::Builder::VerifyAndAppendLink(tc_.ctx, &tc_.gctx, state_, link.link, std::nullopt);
    forger_.forge().Accept(link);
  }

  std::unique_ptr<User> MakeUser(const user_sigchain::State& state) {
    return std::make_unique<User>(&tc_.gctx, state.Clone());
  }
  std::unique_ptr<User> MakeUser() { return MakeUser(state_); }
  // The chain state with its message changed by `edit`.
  template <typename Edit>
  std::unique_ptr<User> MakeEditedUser(Edit edit) {
    client::UserChainState message = state_.GetState();
    edit(message);
    return MakeUser(user_sigchain::State(message));
  }

  // Root by the first device (class 1), the second and third devices each
  // adding themselves with a new generation (classes 2 and 3).
  void ThreeClasses() {
    Append(forger_.Root(first_, puk1_.advert));
    Append(forger_.DeviceAdd(second_, puk2_.advert, "phone"));
    Append(forger_.DeviceAdd(third_, ForgePuk(3).advert, "tablet"));
  }

  void AddSeed(const ForgedPuk& puk, uint32_t generation) {
    const DeviceKey sender = ForgeBoxDeviceKey(0x40);
    ASSERT_TRUE(state_
                    .add_puk_seed({mine_}, SealPukSeedBox(puk.seed, PukBoxAd(generation), sender,
                                                          mine_.PublicEncryptionKey()))
                    .is_result());
  }

  TestUserContext tc_{"alice"};
  RecordingInboxStorage* inbox_ = nullptr;
  UserChainForger forger_{"alice"};
  user_sigchain::State state_{Uid("alice"), true};
  ForgeDevice first_ = MakeForgeDevice(0x11);
  ForgeDevice second_ = MakeForgeDevice(0x12);
  ForgeDevice third_ = MakeForgeDevice(0x13);
  ForgedPuk puk1_ = ForgePuk(1);
  ForgedPuk puk2_ = ForgePuk(2);
  DeviceKey mine_ = ForgeBoxDeviceKey(0x21);
};

}  // namespace jexobase::testing
