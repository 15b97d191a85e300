// The per-user-key boxer on forged chain states: every box of every
// operation is opened with the key of the device it names, and the set of
// (receiver, generation) pairs is compared whole, so a box for a revoked
// device, a device of the wrong class, a key that is neither on the chain nor
// held here, or a generation a device must not gain fails the test.

#include "sigchain/puk_boxer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "sigchain/user_sigchain_state.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "support/test_user_context.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using jexobase::testing::AddPuk;
using jexobase::testing::DeviceSpec;
using jexobase::testing::ForgeBoxDeviceKey;
using jexobase::testing::ForgePuk;
using jexobase::testing::UserChain;
using jexobase::testing_util::ThrowsInternalError;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Boxes = PUKBoxer::Boxes;

std::string KeyBytes(const DeviceKey& key) {
  const auto bytes = key.PublicEncryptionKey();
  return std::string(bytes.begin(), bytes.end());
}

struct Holder {
  std::string name;
  JBDeviceID id;
  DeviceKey key;
};

Holder MakeHolder(const std::string& name, uint8_t seed_byte) {
  return Holder{name, GenerateJBDeviceID(), ForgeBoxDeviceKey(seed_byte)};
}

const std::string kLockdownRefusal =
    "Programming error: In lockdown mode, we shouldn't box for a device not in the sigchain";

class PUKBoxerTest : public ::testing::Test {
 protected:
  // The chain before the link. Seqno of the adding link, device, approval
  // class:
  //   1 A (this device) 1 · 2 B 6 · 4 C 4 · 6 R revoked 7 · 7 E 1
  // Generations 1, 2, 3 introduced at seqnos 1, 3, 5; this device holds
  // every seed.
  client::UserChainState Chain(uint64_t lockdown = 0) const {
    client::UserChainState state = UserChain(
        {
            {1, a_.id, 1, true, KeyBytes(a_.key)},
            {2, b_.id, 6, true, KeyBytes(b_.key)},
            {4, c_.id, 4, true, KeyBytes(c_.key)},
            {6, r_.id, 7, false, KeyBytes(r_.key)},
            {7, e_.id, 1, true, KeyBytes(e_.key)},
        },
        lockdown);
    AddPuk(state, ForgePuk(0x11), 1);
    AddPuk(state, ForgePuk(0x22), 3);
    AddPuk(state, ForgePuk(0x33), 5);
    return state;
  }

  void ActAs(const Holder& own) {
    user_.gctx.setJBDeviceID(own.id);
    user_.ctx->SetDeviceKey(own.key);
  }

  // "<receiver>:<generation>" for each box in order. Every box must come
  // from `sender`, name a device of the chain or one of `held`, open with
  // that key and carry the seed of its generation.
  std::vector<std::string> Deliveries(const Boxes& boxes, const DeviceKey& sender,
                                      const std::vector<const Holder*>& held = {}) const {
    std::vector<const Holder*> receivers = {&a_, &b_, &c_, &r_, &e_};
    receivers.insert(receivers.end(), held.begin(), held.end());
    std::vector<std::string> deliveries;
    for (const raradiver::v1::UserKeyBox& box : boxes.boxes()) {
      EXPECT_EQ(box.sender_key().key_bytes(), KeyBytes(sender));
      const Holder* to = nullptr;
      for (const Holder* holder : receivers) {
        if (KeyBytes(holder->key) == box.receiver_key().key_bytes()) to = holder;
      }
      if (to == nullptr) {
        ADD_FAILURE() << "a box for a key neither on the chain nor held here";
        deliveries.push_back("?");
        continue;
      }
      const PUK opened = PUK::UnboxFromDevice(box, to->key);
      const uint32_t generation = opened.Generation().generation();
      EXPECT_EQ(opened.Serialize().seed(), Seed(generation)) << to->name << ":" << generation;
      deliveries.push_back(to->name + ":" + std::to_string(generation));
    }
    return deliveries;
  }

  std::string Seed(uint32_t generation) const {
    // The chain's generations are ForgePuk(0x11), (0x22) and (0x33).
    if (generation == 4) return new_puk_.Serialize().seed();
    return std::string(32, static_cast<char>(0x11 * generation));
  }

  static raradiver::v1::PerUserKeyGeneration Gen(uint32_t generation) {
    raradiver::v1::PerUserKeyGeneration g;
    g.set_generation(generation);
    return g;
  }

  testing::TestUserContext user_;
  const Holder a_ = MakeHolder("A", 0xA1);
  const Holder b_ = MakeHolder("B", 0xB1);
  const Holder c_ = MakeHolder("C", 0xC1);
  const Holder r_ = MakeHolder("R", 0xD1);
  const Holder e_ = MakeHolder("E", 0xE1);
  // Keys this device holds that are not on the chain: a rotation's new key,
  // a device being added.
  const Holder n_ = MakeHolder("N", 0xF1);
  const PUK new_puk_{Gen(4)};
  PUKBoxer boxer_{&user_.gctx};

  void SetUp() override { ActAs(a_); }
};

TEST_F(PUKBoxerTest, RootBoxesTheFirstGenerationToTheOwnKey) {
  const PUK first(Gen(1));
  const Boxes boxes = boxer_.root(user_.ctx, first);
  ASSERT_EQ(boxes.boxes_size(), 1);
  EXPECT_EQ(boxes.boxes(0).receiver_key().key_bytes(), KeyBytes(a_.key));
  EXPECT_EQ(boxes.boxes(0).sender_key().key_bytes(), KeyBytes(a_.key));
  EXPECT_EQ(PUK::UnboxFromDevice(boxes.boxes(0), a_.key).Serialize().SerializeAsString(),
            first.Serialize().SerializeAsString());
}

TEST_F(PUKBoxerTest, PukRotateBoxesEachLatestHolderOnce) {
  const user_sigchain::State open(Chain());
  EXPECT_THAT(Deliveries(boxer_.puk_rotate(user_.ctx, open, new_puk_), a_.key),
              UnorderedElementsAre("A:4", "B:4", "C:4", "E:4"));

  // In lockdown mode only the lockdown class holds the latest generation.
  const user_sigchain::State locked(Chain(1));
  EXPECT_THAT(Deliveries(boxer_.puk_rotate(user_.ctx, locked, new_puk_), a_.key),
              UnorderedElementsAre("A:4", "E:4"));
  // A sender outside it would need a box for a key the lockdown class does
  // not hold.
  ActAs(c_);
  EXPECT_THAT([&] { boxer_.puk_rotate(user_.ctx, locked, new_puk_); },
              ThrowsInternalError<ClientException>(1, 119, kLockdownRefusal));
}

TEST_F(PUKBoxerTest, DeviceRevokeBoxesNoRevokedDevice) {
  const user_sigchain::State state(Chain());
  EXPECT_EQ(boxer_.device_revoke(user_.ctx, state, std::nullopt, {b_.id}).boxes_size(), 0);
  EXPECT_THAT(Deliveries(boxer_.device_revoke(user_.ctx, state, new_puk_, {b_.id}), a_.key),
              UnorderedElementsAre("A:4", "C:4", "E:4"));
  // Revoking itself, this device gets no box either.
  EXPECT_THAT(Deliveries(boxer_.device_revoke(user_.ctx, state, new_puk_, {a_.id, c_.id}), a_.key),
              UnorderedElementsAre("B:4", "E:4"));
}

TEST_F(PUKBoxerTest, DeviceRotateMovesEveryOpenGenerationToTheNewKey) {
  const user_sigchain::State state(Chain());
  const std::vector<std::string> deliveries =
      Deliveries(boxer_.device_rotate(user_.ctx, state, new_puk_, n_.key), n_.key, {&n_});
  ASSERT_EQ(deliveries.size(), 7u);
  // Nothing for the old key: the others, then the new key.
  EXPECT_THAT(std::vector<std::string>(deliveries.begin(), deliveries.begin() + 3),
              UnorderedElementsAre("B:4", "C:4", "E:4"));
  EXPECT_THAT(std::vector<std::string>(deliveries.begin() + 3, deliveries.end()),
              ElementsAre("N:4", "N:1", "N:2", "N:3"));

  // A device of a later class keeps only what it could open.
  ActAs(c_);
  EXPECT_THAT(Deliveries(boxer_.device_rotate(user_.ctx, state, new_puk_, n_.key), n_.key, {&n_}),
              UnorderedElementsAre("A:4", "B:4", "E:4", "N:4", "N:3"));
}

TEST_F(PUKBoxerTest, DeviceAddBoxesTheLatestHoldersAndTheNewDevice) {
  ActAs(n_);
  const user_sigchain::State state(Chain());
  EXPECT_THAT(Deliveries(boxer_.device_add(user_.ctx, state, n_.key, new_puk_, {}), n_.key, {&n_}),
              UnorderedElementsAre("A:4", "B:4", "C:4", "E:4", "N:4"));
  EXPECT_THAT(
      Deliveries(boxer_.device_add(user_.ctx, state, n_.key, new_puk_, {b_.id}), n_.key, {&n_}),
      UnorderedElementsAre("A:4", "C:4", "E:4", "N:4"));

  const user_sigchain::State locked(Chain(1));
  EXPECT_THAT([&] { boxer_.device_add(user_.ctx, locked, n_.key, new_puk_, {}); },
              ThrowsInternalError<ClientException>(1, 119, kLockdownRefusal));
}

TEST_F(PUKBoxerTest, DeviceApproveGivesEachDeviceTheGenerationsBeforeItsClass) {
  const user_sigchain::State state(Chain());
  // B (class 6) gains all three; C (class 4) exactly the two introduced
  // before 4; E shares A's class; R is revoked.
  EXPECT_THAT(
      Deliveries(boxer_.device_approve(user_.ctx, state, a_.id, a_.key, std::nullopt, {}), a_.key),
      UnorderedElementsAre("B:1", "B:2", "B:3", "C:1", "C:2"));
  EXPECT_THAT(
      Deliveries(boxer_.device_approve(user_.ctx, state, a_.id, a_.key, new_puk_, {c_.id}), a_.key),
      UnorderedElementsAre("A:4", "B:4", "E:4", "B:1", "B:2", "B:3"));

  // Another approver of the chain whose key is held here: C opens only
  // generation 3, which B gains.
  EXPECT_THAT(
      Deliveries(boxer_.device_approve(user_.ctx, state, c_.id, c_.key, std::nullopt, {}), c_.key),
      ElementsAre("B:3"));

  // A generation introduced by the link that set a device's class is the
  // device's own already.
  client::UserChainState boundary =
      UserChain({{1, a_.id, 1, true, KeyBytes(a_.key)}, {2, b_.id, 3, true, KeyBytes(b_.key)}});
  AddPuk(boundary, ForgePuk(0x11), 1);
  AddPuk(boundary, ForgePuk(0x22), 3);
  EXPECT_THAT(Deliveries(boxer_.device_approve(user_.ctx, user_sigchain::State(boundary), a_.id,
                                               a_.key, std::nullopt, {}),
                         a_.key),
              ElementsAre("B:1"));
}

TEST_F(PUKBoxerTest, DeviceApproveRefusesGenerationsItCannotPlace) {
  // A stored seed whose box data names a generation the chain lacks.
  client::UserChainState message = Chain();
  (*message.mutable_puk_secrets())[2].mutable_ad()->mutable_g()->set_generation(9);
  const user_sigchain::State unplaced(message);
  EXPECT_THAT([&] { boxer_.device_approve(user_.ctx, unplaced, a_.id, a_.key, std::nullopt, {}); },
              ThrowsInternalError<ClientException>(
                  1, 123, "device_approve_helper: puk generation9 unexpectedly not available."));

  // The chain's own refusals pass through: an approver that is revoked or
  // not on the chain, a seed it should hold and lacks.
  const user_sigchain::State state(Chain());
  for (const Holder* approver : {&r_, &n_}) {
    EXPECT_THROW(
        boxer_.device_approve(user_.ctx, state, approver->id, approver->key, std::nullopt, {}),
        ClientException);
  }
  message = Chain();
  message.mutable_puk_secrets()->erase(2);
  const user_sigchain::State missing(message);
  EXPECT_THAT([&] { boxer_.device_approve(user_.ctx, missing, a_.id, a_.key, std::nullopt, {}); },
              ThrowsInternalError<ClientException>(
                  2, 123, "GetAccessiblePUKs: missing PUK gen=2, expected it to be accessible"));
}

TEST_F(PUKBoxerTest, DeviceAddAndApproveGivesTheNewDeviceEveryOpenGeneration) {
  // Only this device on the chain: the new device alone gains the
  // generations A can open.
  client::UserChainState alone =
      UserChain({{1, a_.id, 1, true, KeyBytes(a_.key)}, {6, r_.id, 7, false, KeyBytes(r_.key)}});
  AddPuk(alone, ForgePuk(0x11), 1);
  AddPuk(alone, ForgePuk(0x22), 3);
  AddPuk(alone, ForgePuk(0x33), 5);
  EXPECT_THAT(Deliveries(boxer_.device_add_and_approve(user_.ctx, user_sigchain::State(alone),
                                                       n_.key, std::nullopt, {}),
                         a_.key, {&n_}),
              ElementsAre("N:1", "N:2", "N:3"));

  const user_sigchain::State state(Chain());
  EXPECT_THAT(Deliveries(boxer_.device_add_and_approve(user_.ctx, state, n_.key, std::nullopt, {}),
                         a_.key, {&n_}),
              UnorderedElementsAre("B:1", "B:2", "B:3", "C:1", "C:2", "N:1", "N:2", "N:3"));
  EXPECT_THAT(Deliveries(boxer_.device_add_and_approve(user_.ctx, state, n_.key, new_puk_, {b_.id}),
                         a_.key, {&n_}),
              UnorderedElementsAre("A:4", "C:4", "E:4", "N:4", "C:1", "C:2", "N:1", "N:2", "N:3"));
}

TEST_F(PUKBoxerTest, AnEncryptionKidOfTheWrongLengthFailsEveryOperationSelectingIt) {
  client::UserChainState message = Chain();
  for (auto& [seqno, entry] : *message.mutable_devices()) {
    if (entry.device_id().device_id() == b_.id) {
      entry.mutable_keys()->mutable_encryption()->mutable_key_bytes()->pop_back();
    }
  }
  const user_sigchain::State state(message);
  struct Case {
    const char* name;
    std::function<Boxes()> run;
  };
  const std::vector<Case> selecting = {
      {"puk_rotate", [&] { return boxer_.puk_rotate(user_.ctx, state, new_puk_); }},
      {"device_add", [&] { return boxer_.device_add(user_.ctx, state, a_.key, new_puk_, {}); }},
      {"device_revoke", [&] { return boxer_.device_revoke(user_.ctx, state, new_puk_, {c_.id}); }},
      {"device_rotate", [&] { return boxer_.device_rotate(user_.ctx, state, new_puk_, n_.key); }},
      {"device_approve",
       [&] { return boxer_.device_approve(user_.ctx, state, a_.id, a_.key, std::nullopt, {}); }},
      {"device_add_and_approve",
       [&] { return boxer_.device_add_and_approve(user_.ctx, state, n_.key, std::nullopt, {}); }},
  };
  for (const Case& c : selecting) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.run, ::testing::ThrowsMessage<jexobox::CryptoException>(
                           "from_string: PublicKey k size is 33, should be equal to 34"));
  }
  // Operations that pass the device over are not affected.
  EXPECT_THAT(Deliveries(boxer_.device_revoke(user_.ctx, state, new_puk_, {b_.id}), a_.key),
              UnorderedElementsAre("A:4", "C:4", "E:4"));
  EXPECT_THAT(
      Deliveries(boxer_.device_approve(user_.ctx, state, a_.id, a_.key, std::nullopt, {b_.id}),
                 a_.key),
      UnorderedElementsAre("C:1", "C:2"));
}

}  // namespace
}  // namespace jexobase
