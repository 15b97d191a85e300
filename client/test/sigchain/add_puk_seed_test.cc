// Opening per-user-key seed boxes: boxes sealed in the test with the
// toolkit's X25519 exchange and symmetric encryption open, and each fault of
// the box or of the chain's entry is an error that keeps nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "sigchain/user_sigchain_state.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"

namespace jexobase::user_sigchain {
namespace {

using jexobase::testing::ForgeBoxDeviceKey;
using jexobase::testing::ForgedPuk;
using jexobase::testing::ForgePuk;
using jexobase::testing::ForgePukEntry;
using jexobase::testing::PukBoxAd;
using jexobase::testing::SealPukSeedBox;
using jexobase::testing::UserChain;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Hex(const jexobox::encryption::asymmetric::PublicKey& key) {
  return hexEncodeUnchecked(key);
}

class AddPukSeed : public ::testing::Test {
 protected:
  // Two generations on the chain, of the seeds 0x11 and 0x22.
  client::UserChainState Chain() const {
    client::UserChainState message = UserChain({{1, "device-a-0000001", 1}});
    message.add_puks()->CopyFrom(ForgePukEntry(first_.advert, 1, 1));
    message.add_puks()->CopyFrom(ForgePukEntry(second_.advert, 2, 1));
    return message;
  }

  raradiver::v1::UserKeyBox Box(const ForgedPuk& puk, uint32_t generation,
                                const DeviceKey& receiver) const {
    return SealPukSeedBox(puk.seed, PukBoxAd(generation), sender_, receiver.PublicEncryptionKey());
  }

  // The error of the box, and that the state kept nothing.
  ErrorDesc Refused(State& state, const raradiver::v1::UserKeyBox& box,
                    const std::vector<DeviceKey>& devices) const {
    const std::string before = state.Serialize();
    const ErrorOrResult<std::nullptr_t> result = state.add_puk_seed(devices, box);
    EXPECT_FALSE(result.is_result());
    EXPECT_EQ(state.Serialize(), before);
    EXPECT_TRUE(state.GetPUKWithSeedGenerations().empty());
    return result.is_result() ? ErrorDesc() : result.get_error();
  }

  const ForgedPuk first_ = ForgePuk(0x11);
  const ForgedPuk second_ = ForgePuk(0x22);
  const DeviceKey sender_ = ForgeBoxDeviceKey(0x50);
  const DeviceKey mine_ = ForgeBoxDeviceKey(0x51);
  const DeviceKey escrow_ = ForgeBoxDeviceKey(0x52);
};

TEST_F(AddPukSeed, BoxesOpenAndTheSeedIsKept) {
  State state(Chain());
  ASSERT_TRUE(state.add_puk_seed({mine_}, Box(first_, 1, mine_)).is_result());
  // A box for the second listed key opens with it.
  ASSERT_TRUE(state.add_puk_seed({mine_, escrow_}, Box(second_, 2, escrow_)).is_result());

  EXPECT_EQ(state.GetPUKWithSeedGenerations(), (std::set<uint32_t>{1, 2}));
  const client::PerUserKeyFull& kept = state.GetState().puk_secrets().at(2);
  EXPECT_EQ(kept.seed(), second_.seed);
  EXPECT_EQ(kept.ad().SerializeAsString(), PukBoxAd(2).SerializeAsString());

  // The seed reproduces every key the chain advertises.
  const PUK puk = *state.GetPUKWithSeed(2);
  const auto x25519 = puk.X25519().PublicKey();
  EXPECT_EQ(std::string(x25519.begin(), x25519.end()), second_.advert.encryption().key_bytes());
  const std::vector<jexobox::encryption::asymmetric::PublicKey> apps =
      puk.ApplicationX25519PublicKeys();
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(std::string(apps[3].begin(), apps[3].end()),
            second_.advert.annex_1().application_key(3).key_bytes());

  // The same seed again leaves one entry of the same content.
  const std::string before = state.GetState().puk_secrets().at(2).SerializeAsString();
  ASSERT_TRUE(state.add_puk_seed({escrow_}, Box(second_, 2, escrow_)).is_result());
  EXPECT_EQ(state.GetState().puk_secrets().size(), 2u);
  EXPECT_EQ(state.GetState().puk_secrets().at(2).SerializeAsString(), before);
}

TEST_F(AddPukSeed, GenerationsTheChainDoesNotAdvertiseAreRefused) {
  State state(Chain());
  ErrorDesc error = Refused(state, Box(first_, 0, mine_), {mine_});
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_error_msg(), "invalid PUK generation=0");

  const ForgedPuk third = ForgePuk(0x33);
  error = Refused(state, Box(third, 3, mine_), {mine_});
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_error_msg(),
            "unexpected PUK seed with generation=3 (we only know of 2 PUKs total)");

  client::UserChainState longer = Chain();
  longer.add_puks()->CopyFrom(ForgePukEntry(third.advert, 3, 1));
  State grown(longer);
  EXPECT_TRUE(grown.add_puk_seed({mine_}, Box(third, 3, mine_)).is_result());
}

TEST_F(AddPukSeed, BoxesForNoListedDeviceAreRefused) {
  State state(Chain());
  const raradiver::v1::UserKeyBox box = Box(first_, 1, mine_);
  ErrorDesc error = Refused(state, box, {});
  EXPECT_EQ(error.get_error_code(), 1);
  EXPECT_EQ(error.get_error_msg(), "invalid UserKeyBox for generation=1 (for device: " +
                                       Hex(mine_.PublicEncryptionKey()) + ", current device is: )");
  error = Refused(state, box, {escrow_, sender_});
  EXPECT_EQ(error.get_error_msg(),
            "invalid UserKeyBox for generation=1 (for device: " + Hex(mine_.PublicEncryptionKey()) +
                ", current device is: " + Hex(escrow_.PublicEncryptionKey()) + ", " +
                Hex(sender_.PublicEncryptionKey()) + ")");
}

TEST_F(AddPukSeed, FaultyBoxesAreErrorsOfTheOperation) {
  struct Case {
    const char* name;
    std::function<void(raradiver::v1::UserKeyBox&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short receiver key",
       [](auto& b) { b.mutable_receiver_key()->mutable_key_bytes()->pop_back(); },
       "from_string: PublicKey k"},
      {"box version 2", [](auto& b) { b.mutable_ad()->mutable_v()->set_version(2); },
       "UnboxFromDevice: unrecognized UserKeyBox version 2"},
      {"short sender key", [](auto& b) { b.mutable_sender_key()->mutable_key_bytes()->pop_back(); },
       "from_string: PublicKey k"},
      {"tampered ciphertext",
       [](auto& b) { (*b.mutable_ciphertext()->mutable_ciphertext_bytes())[45] ^= 1; }, ""},
      {"tampered tag",
       [](auto& b) { (*b.mutable_ciphertext()->mutable_ciphertext_bytes())[0] ^= 1; }, ""},
      // The associated data names generation 2 now: its digest differs.
      {"tampered associated data", [](auto& b) { b.mutable_ad()->mutable_g()->set_generation(2); },
       ""},
      {"another sender",
       [this](auto& b) {
         const auto key = escrow_.PublicEncryptionKey();
         b.mutable_sender_key()->set_key_bytes(std::string(key.begin(), key.end()));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state(Chain());
    raradiver::v1::UserKeyBox box = Box(first_, 1, mine_);
    c.spoil(box);
    const ErrorDesc error = Refused(state, box, {mine_});
    EXPECT_THAT(error.get_error_msg(), HasSubstr("during add_puk_seed: "));
    EXPECT_THAT(error.get_error_msg(), HasSubstr(c.text));
  }
}

TEST_F(AddPukSeed, ASeedThatDiffersFromTheChainIsNotKept) {
  const std::string g1 = "generation=1";
  const auto hex = [](const std::string& bytes) { return hexEncodeUnchecked(bytes); };
  const raradiver::v1::PerUserKey& advert = first_.advert;
  const ForgedPuk other = ForgePuk(0x77);
  struct Case {
    const char* name;
    std::function<void(client::PerUserKeyEntry&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"encryption key", [&](auto& e) { *e.mutable_encryption() = other.advert.encryption(); },
       "PUK seed for " + g1 +
           " doesn't match KID from the sigchain (got KID=" + hex(advert.encryption().key_bytes()) +
           ", expected KID=" + hex(other.advert.encryption().key_bytes()) + ")"},
      {"e-mail key",
       [&](auto& e) { *e.mutable_email_encryption() = other.advert.email_encryption(); },
       "email PUK seed for " + g1 + " doesn't match KID from the sigchain (got KID=" +
           hex(advert.email_encryption().key_bytes()) +
           ", expected KID=" + hex(other.advert.email_encryption().key_bytes()) + ")"},
      // An empty e-mail commitment refuses every seed.
      {"no e-mail commitment", [](auto& e) { e.clear_email_randomization_commitment(); },
       "email randomization commitment for " + g1 +
           " doesn't match commitment from the sigchain (got<" +
           hex(advert.email_randomization_commitment().commitment_bytes()) + ">, expected<>)"},
      {"randomization commitment",
       [&](auto& e) {
         *e.mutable_randomization_commitment() = other.advert.annex_1().randomization_commitment();
       },
       "randomization commitment for " + g1 + " doesn't match commitment from the sigchain (got<" +
           hex(advert.annex_1().randomization_commitment().commitment_bytes()) + ">, expected<" +
           hex(other.advert.annex_1().randomization_commitment().commitment_bytes()) + ">)"},
      {"application key",
       [&](auto& e) {
         *e.mutable_application_encryption(2) = other.advert.annex_1().application_key(2);
       },
       "puk.application_key[2] doesn't match KID from the sigchain (got KID=" +
           hex(advert.annex_1().application_key(2).key_bytes()) +
           ", expected KID=" + hex(other.advert.annex_1().application_key(2).key_bytes()) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::UserChainState message = Chain();
    c.change(*message.mutable_puks(0));
    State state(message);
    const ErrorDesc error = Refused(state, Box(first_, 1, mine_), {mine_});
    EXPECT_EQ(error.get_error_code(), 1);
    EXPECT_EQ(error.get_error_msg(), c.text);
  }

  // More application keys on the chain than the seed derives.
  client::UserChainState longer = Chain();
  *longer.mutable_puks(0)->add_application_encryption() = other.advert.encryption();
  State state(longer);
  EXPECT_THAT(Refused(state, Box(first_, 1, mine_), {mine_}).get_error_msg(),
              StartsWith("error during add_puk_seed: "));
}

TEST_F(AddPukSeed, EntriesWithoutAnnexValuesSkipTheirChecks) {
  client::UserChainState message = Chain();
  message.mutable_puks(0)->clear_randomization_commitment();
  message.mutable_puks(0)->clear_application_encryption();
  State state(message);
  EXPECT_TRUE(state.add_puk_seed({mine_}, Box(first_, 1, mine_)).is_result());
  EXPECT_EQ(state.GetPUKWithSeedGenerations(), (std::set<uint32_t>{1}));
}

}  // namespace
}  // namespace jexobase::user_sigchain
