// The boxes of a key server's answer: per-user-key seed boxes opened with
// this device's key and with escrowed device keys, and escrow boxes, which
// hold another user's escrow device key for the signed-in escrow admin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/log_level.h"
#include "runtime/db/conn.h"
#include "sigchain/fetched_user_fixture.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"
#include "support/freed_memory_watch.h"
#include "support/logged_messages.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using C = ForgedSideChains;

// What() of a ClientException starts with its code.
const std::string kEscrowLog = "unable to unbox escrow device box: 1: validateFetchedUser: ";

// The key of a forged device: its signing key and a fresh encryption pair,
// which the device's key bag then names.
DeviceKey KeyOf(ForgeDevice& device) {
  const Curve25519KeyPair encryption = Curve25519KeyPair::KeyGen();
  const auto pub = encryption.PublicKey();
  device.encryption.set_key_bytes(std::string(pub.begin(), pub.end()));
  return DeviceKey(SigningKeyPair(device.signing.pair), encryption);
}

class FetchedUserBoxesTest : public FetchedUserTest {
 protected:
  FetchedUserBoxesTest() {
    ctx()->SetDeviceKey(device_key_);
    // The escrow admin's generation 1 is of the seed 0x0a.
    UserChainForger admin(kOwn, 0);
    user_sigchain::State state(UidOf(kOwn), true);
    user_builder::Builder::VerifyAndAppendLink(
        ctx(), &gctx(), state,
        admin.Append(admin.Root(MakeForgeDevice(0x0b), admin_puk_.advert)).link, std::nullopt);
    client::PerUserKeyFull secret;
    secret.set_seed(admin_puk_.seed);
    *secret.mutable_ad() = PukBoxAd(1);
    state.putPUKSecrets(1, secret);
    loader_->escrow_admin = std::make_shared<User>(&gctx(), state.Clone());
  }

  static v1::UserID UidOf(const std::string& uid) {
    v1::UserID id;
    id.set_uid(uid);
    return id;
  }

  // An account member whose link 4, the tail, adds an escrow device of the
  // admin (generation 1 of the admin's key), then `extra` renames.
  v1::GetSigchainResponse EscrowChain(const std::string& uid, int extra = 0, uint8_t puk_seed = 1) {
    AccountMember member(uid, puk_seed);
    member.user.push_back(member.forger.Append(member.forger.AddAndApprove(
        member.first, escrow_device_, "escrow", 1, std::nullopt, {}, &admin_)));
    for (int i = 0; i < extra; ++i) member.AddUserLink();
    return member.Answer();
  }

  v1::UserKeyBox EscrowBox(const DeviceKey& escrowed, uint64_t seqno = 4, uint32_t version = 1) {
    jexobox::encryption::asymmetric::PublicKey admin_key;
    const std::string& bytes = admin_puk_.advert.encryption().key_bytes();
    std::copy(bytes.begin(), bytes.end(), admin_key.begin());
    return SealEscrowBox(escrowed, EscrowBoxAd(seqno, version), ForgeBoxDeviceKey(0x5e), admin_key);
  }

  // An answer whose escrow box opens and whose seed box of `seed_byte`
  // opens with the escrowed key, and the secrets it carries: the seed and
  // the escrowed key's two private halves. A seed of its own: the fixed
  // bytes of the forged chains must not count.
  struct OpenedBoxes {
    v1::GetSigchainResponse answer;
    std::vector<std::vector<uint8_t>> secrets;
  };
  OpenedBoxes OpenedBoxesAnswer(uint8_t seed_byte) {
    OpenedBoxes opened{EscrowChain(C::kUid, 0, seed_byte), {}};
    *opened.answer.add_puk_seeds() = EscrowBox(escrow_key_);
    *opened.answer.add_puk_seeds() =
        SealPukSeedBox(ForgePuk(seed_byte).seed, PukBoxAd(1), ForgeBoxDeviceKey(0x50),
                       escrow_key_.PublicEncryptionKey());
    const std::string seed = ForgePuk(seed_byte).seed;
    const std::vector<uint8_t> escrowed = escrow_key_.Serialize();
    opened.secrets = {std::vector<uint8_t>(seed.begin(), seed.end()),
                      std::vector<uint8_t>(escrowed.begin() + 40, escrowed.begin() + 72),
                      std::vector<uint8_t>(escrowed.begin() + 144, escrowed.begin() + 176)};
    return opened;
  }

  // The box is refused and logged, the load goes on and nothing is kept.
  void ExpectRefusedBeforeAdminLoad(const std::string& uid, int extra_links,
                                    const v1::UserKeyBox& box, const std::string& text) {
    SCOPED_TRACE(text);
    v1::GetSigchainResponse answer = EscrowChain(uid, extra_links);
    *answer.add_puk_seeds() = box;
    const Verified v = Verify(AllChains(uid), answer);
    EXPECT_NO_THROW(v.Rethrow());
    EXPECT_THAT(LoggedAt(LogLevel_Error, kEscrowLog + text), ::testing::SizeIs(1));
    EXPECT_THAT(loader_->nested_loads, IsEmpty());
    const std::optional<client::UserChainState> stored = StoredUser(uid);
    ASSERT_TRUE(stored.has_value());
    EXPECT_THAT(stored->escrow_device_keys(), IsEmpty());
  }

  // An answer of C's chain, a root and three rotations of its per-user key
  // (generations 1 to 4), with no boxes.
  static v1::GetSigchainResponse FourGenerationsChain() {
    UserChainForger forger(C::kUid, 0);
    const ForgeDevice first = MakeForgeDevice(0x41);
    v1::GetSigchainResponse answer;
    std::vector<ForgedLink> links;
    links.push_back(forger.Append(forger.Root(first, ForgePuk(1).advert)));
    for (uint8_t g = 2; g <= 4; ++g) {
      links.push_back(forger.Append(forger.PukRotate(first, ForgePuk(g).advert)));
    }
    AddLinks(answer.mutable_user_chain(), links);
    return answer;
  }

  const DeviceKey device_key_ = ForgeBoxDeviceKey(0x51);
  const ForgedPuk admin_puk_ = ForgePuk(0x0a);
  ForgeEscrowAdmin admin_;
  ForgeDevice escrow_device_ = MakeForgeDevice(0x31, kEscrowDevice);
  const DeviceKey escrow_key_ = KeyOf(escrow_device_);
};

TEST_F(FetchedUserBoxesTest, SeedBoxesThatOpenAreKeptAndOthersReported) {
  user_.InstallTelemetry();
  v1::GetSigchainResponse answer = FourGenerationsChain();
  const DeviceKey sender = ForgeBoxDeviceKey(0x50);
  *answer.add_puk_seeds() = EscrowBox(escrow_key_);
  *answer.add_puk_seeds() =
      SealPukSeedBox(ForgePuk(3).seed, PukBoxAd(3), sender, device_key_.PublicEncryptionKey());
  *answer.add_puk_seeds() = SealPukSeedBox(ForgePuk(4).seed, PukBoxAd(4), sender,
                                           ForgeBoxDeviceKey(0x52).PublicEncryptionKey());

  const Verified v = Verify(LoadUserArg(UserID(C::kUid)), answer);
  v.Rethrow();
  EXPECT_EQ(v.user->GetPUKWithSeed(3)->Generation().generation(), 3u);
  EXPECT_FALSE(v.user->GetPUKWithSeed(4).has_value());
  EXPECT_EQ(StoredUser(C::kUid)->puk_secrets().size(), 1u);
  const std::vector<std::string> lines = Logged("try_add_puk_seeds");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "processing: 3 user key boxes from the server");
  EXPECT_EQ(lines[1], "Skipping non-PUK box");
  EXPECT_EQ(lines[2], "Added PUK, gen=3");
  EXPECT_THAT(lines[3],
              ::testing::StartsWith("Failed to decrypt PUK seed box generation 4 from " +
                                    hexEncodeUnchecked(sender.PublicEncryptionKey()) + "; "));
  EXPECT_THAT(LoggedAt(LogLevel_Default, "Failed to decrypt PUK seed box"), ::testing::SizeIs(1));

  user_.DrainTelemetry();
  EXPECT_THAT(LoggedMessages(user_.logger, "Telemetry", "QueueUnexpectedError"),
              ElementsAre("posting unexpected error event: 12"))
      << "one event for the box that did not open";
}

// The key server keeps every box it sealed, those to keys a rotation has
// since replaced among them. A load past a rotation reports none for a
// generation whose seed it holds: only a generation still missing is.
TEST_F(FetchedUserBoxesTest, BoxesSealedToAReplacedKeyAreReportedOnlyForASeedStillMissing) {
  user_.InstallTelemetry();
  v1::GetSigchainResponse answer = FourGenerationsChain();
  const DeviceKey sender = ForgeBoxDeviceKey(0x50);
  const auto sealed = [&](uint8_t g, const DeviceKey& to) {
    return SealPukSeedBox(ForgePuk(g).seed, PukBoxAd(g), sender, to.PublicEncryptionKey());
  };
  *answer.add_puk_seeds() = sealed(3, device_key_);
  const Verified before = Verify(LoadUserArg(UserID(C::kUid)), answer);
  before.Rethrow();
  ASSERT_TRUE(before.user->GetPUKWithSeed(3).has_value());

  // The device key is rotated; the answer keeps generation 3's box for the
  // old key and has generation 4's for the old key only.
  const DeviceKey rotated = ForgeBoxDeviceKey(0x53);
  ctx()->SetDeviceKey(rotated);
  *answer.add_puk_seeds() = sealed(4, device_key_);
  const Verified after = Verify(LoadUserArg(UserID(C::kUid)), answer, before.user);
  after.Rethrow();
  EXPECT_TRUE(after.user->GetPUKWithSeed(3).has_value());
  EXPECT_FALSE(after.user->GetPUKWithSeed(4).has_value());
  EXPECT_THAT(LoggedAt(LogLevel_Default, "Failed to decrypt PUK seed box generation 3"), IsEmpty());
  EXPECT_THAT(LoggedAt(LogLevel_Default, "Failed to decrypt PUK seed box generation 4"),
              ::testing::SizeIs(1));
  user_.DrainTelemetry();
  EXPECT_THAT(LoggedMessages(user_.logger, "Telemetry", "QueueUnexpectedError"),
              ElementsAre("posting unexpected error event: 12"))
      << "one event, for the generation still missing";
}

// What a load reports of a box none of its keys opens is decided on the
// whole answer: a box sealed to a replaced key is not reported for a
// generation another box of the same answer gave, whichever comes first.
// A box sealed to this device's key that fails its checks is reported
// whatever seed is held: one tampered with, or one whose seed is not the
// one the chain advertises for its generation.
TEST_F(FetchedUserBoxesTest, WhatABoxThatDoesNotOpenReportsIsDecidedOnTheWholeAnswer) {
  const DeviceKey sender = ForgeBoxDeviceKey(0x50);
  const DeviceKey replaced = ForgeBoxDeviceKey(0x53);
  const auto sealed = [&](const std::string& seed, uint8_t g, const DeviceKey& to) {
    return SealPukSeedBox(seed, PukBoxAd(g), sender, to.PublicEncryptionKey());
  };
  v1::UserKeyBox tampered = sealed(ForgePuk(3).seed, 3, device_key_);
  std::string& ciphertext = *tampered.mutable_ciphertext()->mutable_ciphertext_bytes();
  ciphertext.back() = static_cast<char>(ciphertext.back() ^ 1);
  struct Answer {
    const char* name;
    std::vector<v1::UserKeyBox> boxes;
    // The boxes the load reports.
    std::size_t reported;
  };
  const std::vector<Answer> answers = {
      {"TheReplacedKeysBoxFirst",
       {sealed(ForgePuk(3).seed, 3, replaced), sealed(ForgePuk(3).seed, 3, device_key_)},
       0},
      {"TheReplacedKeysBoxLast",
       {sealed(ForgePuk(3).seed, 3, device_key_), sealed(ForgePuk(3).seed, 3, replaced)},
       0},
      {"ATamperedBoxToThisDeviceAfterTheSeed",
       {sealed(ForgePuk(3).seed, 3, device_key_), tampered},
       1},
      {"ATamperedBoxToThisDeviceBeforeTheSeed",
       {tampered, sealed(ForgePuk(3).seed, 3, device_key_)},
       1},
      {"ABoxToThisDeviceWithAnotherSeed",
       {sealed(ForgePuk(3).seed, 3, device_key_), sealed(ForgePuk(9).seed, 3, device_key_)},
       1},
  };
  // A report is an event and a line at the default level, side by side.
  const auto events = [&] {
    return LoggedAt(LogLevel_Default, "Failed to decrypt PUK seed box generation 3").size();
  };
  for (const Answer& each : answers) {
    SCOPED_TRACE(each.name);
    v1::GetSigchainResponse answer = FourGenerationsChain();
    for (const v1::UserKeyBox& box : each.boxes) *answer.add_puk_seeds() = box;
    const std::size_t before = events();
    const Verified v = Verify(LoadUserArg(UserID(C::kUid)), answer);
    v.Rethrow();
    EXPECT_TRUE(v.user->GetPUKWithSeed(3).has_value());
    EXPECT_EQ(events() - before, each.reported);
  }
}

TEST_F(FetchedUserBoxesTest, EscrowBoxesRefusedBeforeTheAdminIsLoaded) {
  v1::UserKeyBox both = EscrowBox(escrow_key_);
  *both.mutable_ad() = PukBoxAd(1);
  ExpectRefusedBeforeAdminLoad(C::kUid, 0, both,
                               "Got box that claims to be both escrow box and PUK box");
  ExpectRefusedBeforeAdminLoad(C::kUid, 0, EscrowBox(escrow_key_, 4, 2),
                               "Unsupported escrow box version");
  ExpectRefusedBeforeAdminLoad(C::kUid, 1, EscrowBox(escrow_key_),
                               "Got escrow box with wrong device seqno");
}

// On a database of its own: the e-mail chain of the forged address names
// its owner, so the signed-in user's differs from the other user's.
TEST_F(FetchedUserBoxesTest, EscrowBoxWhileLoadingTheSignedInUserIsRefused) {
  ExpectRefusedBeforeAdminLoad(kOwn, 0, EscrowBox(escrow_key_), "Got escrow box when loading self");
}

TEST_F(FetchedUserBoxesTest, EscrowedKeyIsKeptAndOpensTheUsersSeeds) {
  v1::GetSigchainResponse answer = EscrowChain(C::kUid);
  *answer.add_puk_seeds() = EscrowBox(escrow_key_);
  // Generation 1 of the user reaches this device only through the escrow
  // device.
  *answer.add_puk_seeds() = SealPukSeedBox(ForgePuk(1).seed, PukBoxAd(1), ForgeBoxDeviceKey(0x50),
                                           escrow_key_.PublicEncryptionKey());

  const Verified v = Verify(AllChains(C::kUid), answer);
  v.Rethrow();
  ASSERT_EQ(loader_->nested_loads.size(), 1u);
  EXPECT_EQ(loader_->nested_loads[0].GetUID(), UserID(kOwn));
  EXPECT_EQ(loader_->nested_loads[0].NeedKeyGeneration(), 1u);
  EXPECT_THAT(Logged("validateFetchedUser"), Contains("unboxed escrow device at seqno: 4"));
  EXPECT_THAT(Logged("try_add_puk_seeds"), Contains("Added PUK, gen=1"));
  const std::optional<client::UserChainState> stored = StoredUser(C::kUid);
  ASSERT_EQ(stored->escrow_device_keys().count(4), 1u);
  const std::vector<uint8_t> kept = escrow_key_.Serialize();
  EXPECT_EQ(stored->escrow_device_keys().at(4), std::string(kept.begin(), kept.end()));
  EXPECT_EQ(stored->puk_secrets().at(1).seed(), ForgePuk(1).seed);
}

// The escrow box opens only while the escrow device is the tail: once the
// chain moved on, a load from scratch has no way to the escrowed key or the
// seeds it opened but the record it replaces.
TEST_F(FetchedUserBoxesTest, AReloadFromScratchKeepsTheSecretsOnlyTheRecordHeld) {
  v1::GetSigchainResponse answer = EscrowChain(C::kUid);
  *answer.add_puk_seeds() = EscrowBox(escrow_key_);
  *answer.add_puk_seeds() = SealPukSeedBox(ForgePuk(1).seed, PukBoxAd(1), ForgeBoxDeviceKey(0x50),
                                           escrow_key_.PublicEncryptionKey());
  Verify(AllChains(C::kUid), answer).Rethrow();
  const std::vector<uint8_t> kept = escrow_key_.Serialize();

  Verify(AllChains(C::kUid), EscrowChain(C::kUid, 1)).Rethrow();
  const std::optional<client::UserChainState> stored = StoredUser(C::kUid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->chain_state().seqno().seqno(), 5u);
  ASSERT_EQ(stored->escrow_device_keys().count(4), 1u);
  EXPECT_EQ(stored->escrow_device_keys().at(4), std::string(kept.begin(), kept.end()));
  ASSERT_EQ(stored->puk_secrets().count(1), 1u);
  EXPECT_EQ(stored->puk_secrets().at(1).seed(), ForgePuk(1).seed);
}

// Every copy of the opened seed and of the escrowed key that a load makes,
// the working state, the user, the stored clone, the parsed escrowed key,
// the record read back before it is replaced, is wiped before its memory
// goes back to the heap.
TEST_F(FetchedUserBoxesTest, OpenedSeedsAndEscrowedKeysLeaveNoFreedCopies) {
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  const OpenedBoxes opened = OpenedBoxesAnswer(0x6b);
  const v1::GetSigchainResponse& answer = opened.answer;
  const std::vector<std::vector<uint8_t>>& secrets = opened.secrets;
  // The second load stores over the record the first one left, which is
  // read back and checked first. The record passes through SQLite's own
  // buffers too, which the library has it wipe.
  for (const char* load : {"into an empty store", "over the stored record"}) {
    SCOPED_TRACE(load);
    testing_util::FreedMemoryWatch watch(secrets);
    {
      const Verified v = Verify(AllChains(C::kUid), answer);
      v.Rethrow();
      ASSERT_EQ(v.user->CloneState()->GetState().puk_secrets().count(1), 1u);
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

// A load that fails once the boxes are open (the caller asked for a
// generation or a signing device the verified chain does not have) drops
// the working state, the user and the stored clone on its error path: each
// copy of the opened seed and escrowed key is wiped there too.
TEST_F(FetchedUserBoxesTest, ALoadThatFailsAfterOpeningItsBoxesLeavesNoFreedCopies) {
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  const OpenedBoxes opened = OpenedBoxesAnswer(0x6c);
  struct Case {
    const char* name;
    LoadUserArg arg;
  };
  const std::vector<Case> cases = {
      {"a generation the chain does not reach", AllChains(C::kUid).SetNeedKeyGeneration(2)},
      {"a signing device the chain does not list",
       AllChains(C::kUid).SetNeedSigningID(JBDeviceID(std::string(16, '\x7e')))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::FreedMemoryWatch watch(opened.secrets);
    {
      const Verified v = Verify(c.arg, opened.answer);
      EXPECT_TRUE(v.error != nullptr);
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

// Approvals keep the classes they lower apart from the entries until the
// state is copied or stored: a chain of descending approvals, whose seed
// box opens with this device's key, loaded into an empty store, again from
// scratch over the stored record, and on top of the user held with one
// more approval, leaves no copy of the seed in freed memory.
TEST_F(FetchedUserBoxesTest, ReloadsOfAChainWithLoweredClassesLeaveNoFreedCopyOfItsSeed) {
  if (!testing_util::FreedMemoryWatch::Available()) {
    GTEST_SKIP() << "needs a sanitizer runtime's free hook";
  }
  constexpr uint8_t kSeedByte = 0x6d;
  UserChainForger forger(C::kUid, 0);
  std::vector<ForgedLink> links;
  links.push_back(forger.Append(forger.Root(MakeForgeDevice(0x41), ForgePuk(kSeedByte).advert)));
  constexpr uint32_t kDevices = 6;
  for (uint32_t i = 0; i < kDevices; ++i) {
    links.push_back(forger.Append(forger.DeviceAdd(
        MakeNumberedForgeDevice(i), NumberedPerUserKey(i), "srv-" + std::to_string(i))));
  }
  for (uint32_t i = kDevices - 1; i > 0; --i) {
    links.push_back(forger.Append(forger.Approve(MakeNumberedForgeDevice(i))));
  }
  const auto answerOf = [&](std::size_t size) {
    v1::GetSigchainResponse answer;
    AddLinks(answer.mutable_user_chain(), links, 0, size);
    *answer.add_puk_seeds() =
        SealPukSeedBox(ForgePuk(kSeedByte).seed, PukBoxAd(1), ForgeBoxDeviceKey(0x50),
                       device_key_.PublicEncryptionKey());
    return answer;
  };
  const std::string seed = ForgePuk(kSeedByte).seed;
  const std::vector<std::vector<uint8_t>> secrets = {
      std::vector<uint8_t>(seed.begin(), seed.end())};
  std::shared_ptr<User> held;
  struct Case {
    const char* name;
    std::size_t links;
    bool on_held;
  };
  const std::vector<Case> cases = {
      {"into an empty store", links.size() - 1, false},
      {"from scratch over the stored record", links.size() - 1, false},
      {"on top of the user held", links.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const v1::GetSigchainResponse answer = answerOf(c.links);
    testing_util::FreedMemoryWatch watch(secrets);
    {
      const Verified v = Verify(LoadUserArg(UserID(C::kUid)), answer, c.on_held ? held : nullptr);
      v.Rethrow();
      ASSERT_TRUE(v.user->GetPUKWithSeed(1).has_value());
      held = v.user;
    }
    EXPECT_EQ(watch.Hits(), 0);
  }
}

TEST_F(FetchedUserBoxesTest, EscrowBoxesRefusedAfterTheAdminIsLoaded) {
  v1::UserKeyBox short_sender = EscrowBox(escrow_key_);
  short_sender.mutable_sender_key()->mutable_key_bytes()->pop_back();
  v1::UserKeyBox tampered = EscrowBox(escrow_key_);
  (*tampered.mutable_ciphertext()->mutable_ciphertext_bytes())[50] ^= 1;
  struct Case {
    const char* name;
    v1::UserKeyBox box;
    bool admin_has_key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another device's key", EscrowBox(ForgeBoxDeviceKey(0x70)), true,
       "validateFetchedUser: Escrowed device key does not match the escrow device"},
      {"sender key of 33 bytes", short_sender, true, "from_string: PublicKey k"},
      {"box that does not open", tampered, true, ""},
      {"admin without the generation", EscrowBox(escrow_key_), false,
       "validateFetchedUser: Failed to get PUK needed to unbox escrow device (gen=1)"},
  };
  const std::shared_ptr<const User> admin = loader_->escrow_admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loader_->escrow_admin = c.admin_has_key ? admin : std::make_shared<User>(&gctx(), [&] {
      client::UserChainState without = admin->CloneState()->GetState();
      without.clear_puk_secrets();
      return std::make_unique<user_sigchain::State>(without);
    }());
    v1::GetSigchainResponse answer = EscrowChain(C::kUid);
    *answer.add_puk_seeds() = c.box;
    const size_t before = LoggedAt(LogLevel_Error, "unable to unbox escrow device box: ").size();
    const Verified v = Verify(AllChains(C::kUid), answer);
    EXPECT_NO_THROW(v.Rethrow());
    const std::vector<std::string> refused =
        LoggedAt(LogLevel_Error, "unable to unbox escrow device box: ");
    ASSERT_EQ(refused.size(), before + 1);
    EXPECT_THAT(refused.back(), ::testing::HasSubstr(c.text));
    EXPECT_THAT(StoredUser(C::kUid)->escrow_device_keys(), IsEmpty());
  }
}

}  // namespace
}  // namespace jexobase::testing
