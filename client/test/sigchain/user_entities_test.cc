// The e-mail and voicemail entities of a loaded user over chain states
// written field by field: device signing keys and their validity, seeds only
// for the signed-in user, the errors that stand in for generations this
// device lacks, and the inbox's record of the user's keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/client_exception.h"
#include "core/protocol_constants.h"
#include "keymaterial/fingerprint_encode.h"
#include "sigchain/user.h"
#include "sigchain/user_state_fixture.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "support/test_user_context.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase::testing {
namespace {

using jxmail::DeviceSigningPublicKey;
using jxmail::KeyValidity;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing_util::ThrowsInternalError;

constexpr std::array<uint8_t, 32> kZeroSalt{};

// Copies the bytes of a fixed-size key into a string, so that it can be compared directly with the
// key strings held in protobuf messages.
template <typename Key>
std::string Bytes(const Key& key) {
  return std::string(key.begin(), key.end());
}

// A signing key as the tests compare it: device id, generation, key bytes,
// validity.
using KeyRow = std::tuple<std::string, uint32_t, std::string, KeyValidity>;

// Keeps the order of the entity's list. The test of the user's own secrets depends on that when it
// looks at the last row.
std::vector<KeyRow> Rows(const std::vector<DeviceSigningPublicKey>& keys) {
  std::vector<KeyRow> rows;
  for (const DeviceSigningPublicKey& key : keys) {
    rows.emplace_back(key.get_jb_device_id(), key.get_device_generation(),
                      Bytes(key.get_public_key()), key.get_validity());
  }
  return rows;
}

// In the chain built below, R1 and R2 are revoked, A is the other active device, and X is the
// device the tests run on.
const std::string kR1 = "device-r1";
const std::string kA = "device-aa";
const std::string kR2 = "device-r2";
const std::string kX = "device-xx";

// The signing keys of the chain below other than this device's current one.
std::vector<KeyRow> KeysButThisDevicesCurrent() {
  // The second argument of SigningKid counts from 0 while generations count from 1, so generation
  // 3 of A uses index 2. A device with n rotations has n + 1 keys: one for R1, three for A, two
  // for R2 and two for X. That makes eight, and the current key of X is left out here because its
  // bytes depend on which entity is tested.
  return {
      {kR1, 1, SigningKid(kR1, 0), KeyValidity::INVALID},
      {kA, 1, SigningKid(kA, 0), KeyValidity::PREVIOUS},
      {kA, 2, SigningKid(kA, 1), KeyValidity::PREVIOUS},
      {kA, 3, SigningKid(kA, 2), KeyValidity::CURRENT},
      {kR2, 1, SigningKid(kR2, 0), KeyValidity::INVALID},
      {kR2, 2, SigningKid(kR2, 1), KeyValidity::INVALID},
      {kX, 1, SigningKid(kX, 0), KeyValidity::PREVIOUS},
  };
}

// Signs in as alice on device X. Tests take a fresh chain state, change the part they are about
// and wrap it with MakeUser, so a change made in one test does not reach another.
class UserEntitiesTest : public ::testing::Test {
 protected:
  // Both the device id and the device key have to be in the context before secrets are requested:
  // the id finds this device on the chain, and the key supplies the current signing pair.
  UserEntitiesTest() {
    tc_.gctx.setJBDeviceID(JBDeviceID(kX));
    tc_.ctx->SetDeviceKey(mine_);
  }

  // Seqno of the adding link, device, approval class:
  //   1 R1 revoked · 2 A (two rotations) · 3 R2 revoked (one rotation) ·
  //   5 X this device (one rotation)
  // Generations with the last seqno that had access, and whether this
  // device holds the seed:
  //   1: 1, no (only R1 had it) · 2: 3, no (R1, A, R2) · 3: 5, no ·
  //   4: 6, yes
  static client::UserChainState Chain() {
    client::UserChainState state = UserChain({
        {1, kR1, 1, false},
        {2, kA, 2, true, {}, 2},
        {3, kR2, 3, false, {}, 1},
        {5, kX, 5, true, {}, 1},
    });
    // Six links make 6 the seqno and HashOf(6) the link hash that the tests expect from the
    // entities.
    AddLinkHashes(state, 6);
    SetEmail(state, " Alice+Mail@Example.COM ", 1);
    SetAccountMember(state, "");
    const std::array<uint64_t, 4> last_access{1, 3, 5, 6};
    for (uint8_t g = 1; g <= 4; ++g) {
      // Generations start at 1 and the repeated field at 0, hence g - 1. For generation 2 this is
      // entry 1, with last access at seqno 3. Only generation 4 gets its seed stored.
      AddPuk(state, ForgePuk(g), last_access[g - 1], g == 4);
      state.mutable_puks(g - 1)->mutable_latest_seqno_with_access()->set_seqno(last_access[g - 1]);
    }
    return state;
  }

  // The state is passed on by reference to const, so a test can keep using its own copy. The user
  // is given a pointer to the fixture's context, which has to outlive it, and tests change the
  // device id through that context after the user exists.
  std::unique_ptr<User> MakeUser(const client::UserChainState& state) {
    return std::make_unique<User>(&tc_.gctx, std::make_unique<user_sigchain::State>(state));
  }

  // Every device revoked.
  static client::UserChainState Stranded() {
    client::UserChainState state = Chain();
    // Only the active flags change. The public keys and the seed of generation 4 stay in place, so
    // a failure on this state comes from the missing active devices and not from missing key
    // material.
    for (auto& [seqno, entry] : *state.mutable_devices()) entry.set_active(false);
    return state;
  }

  // The name given here is also the uid that counts as the signed-in user, which is why a chain
  // with uid "bob" is refused.
  TestUserContext tc_{"alice"};
  DeviceKey mine_ = ForgeBoxDeviceKey(0x21);
};

TEST_F(UserEntitiesTest, EmailEntityListsEveryDeviceKeyWithItsValidity) {
  const std::unique_ptr<User> user = MakeUser(Chain());
  const jxmail::EmailEntity entity = user->ToEmailEntity(tc_.ctx);

  EXPECT_EQ(entity.get_email_address().ToString(), "alice@example.com");
  EXPECT_EQ(entity.get_entity_id().id(), "alice");
  EXPECT_EQ(entity.get_entity_id().cloud_id().id(), 7u);
  EXPECT_EQ(entity.get_entity_id().entity_type(), 1u);
  EXPECT_EQ(entity.get_seqno(), 6u);
  EXPECT_EQ(entity.get_adn(), "");
  // The fingerprint covers the last link of both the user chain and the account chain. No account
  // chain has been set on this user, so a default link hash stands in the second place.
  EXPECT_EQ(entity.get_fingerprint(),
            fingerprint_encode(
                CtxStrSigchainUserFingerprint,
                {{ChainType::USER, HashOf(6)}, {ChainType::ACCOUNT, raradiver::v1::LinkHash()}}));

  const jxmail::EmailX25519PublicKey& latest = entity.get_latest_encryption_key();
  EXPECT_EQ(Bytes(latest.get_public_key()), ForgePuk(4).advert.email_encryption().key_bytes());
  EXPECT_EQ(latest.get_generation(), 4u);
  EXPECT_EQ(latest.get_key_type(), jxmail::KeyType::PER_USER_EMAIL_SEED);

  // Earlier keys count from 1; the current key carries the device's key
  // generation; a revoked device's keys are all invalid.
  std::vector<KeyRow> expected = KeysButThisDevicesCurrent();
  // X has rotated once, so its current key is generation 2 at index 1. The public entity takes
  // these bytes from the chain, whereas the entity with secrets takes them from the device key.
  expected.emplace_back(kX, 2, SigningKid(kX, 1), KeyValidity::CURRENT);
  EXPECT_THAT(Rows(entity.get_all_signing_keys()), UnorderedElementsAreArray(expected));
}

TEST_F(UserEntitiesTest, OwnSecretsHoldOneSeedPerGenerationAndThisDevicesKeyPair) {
  const std::unique_ptr<User> user = MakeUser(Chain());
  const jxmail::EmailEntityWithSecrets entity = user->ToEmailEntityWithSecrets(tc_.ctx);

  const std::vector<jxmail::EmailSeed>& seeds = entity.get_seeds();
  // All four generations have an entry although the device holds one seed. A missing seed does not
  // stop the entity from being built; its error is raised when that seed is used.
  ASSERT_EQ(seeds.size(), 4u);
  for (uint32_t g = 1; g <= 4; ++g) {
    EXPECT_EQ(seeds[g - 1].get_key_generation(), g);
    EXPECT_EQ(seeds[g - 1].get_key_type(), jxmail::KeyType::PER_USER_EMAIL_SEED);
  }
  // The held seed reproduces the key the chain advertises, which is also
  // the entity's encryption key.
  const std::string advertised = ForgePuk(4).advert.email_encryption().key_bytes();
  EXPECT_EQ(Bytes(seeds[3].X25519().PublicKey()), advertised);
  EXPECT_EQ(Bytes(entity.get_latest_encryption_key().get_public_key()), advertised);
  EXPECT_EQ(entity.get_seqno(), 6u);
  EXPECT_EQ(entity.get_email_address().ToString(), "alice@example.com");

  // Each missing generation carries the reason instead of key material.
  EXPECT_THAT([&] { seeds[0].throw_if_invalid(); },
              ::testing::Throws<KeyAccessError>(
                  ::testing::Property(&InternalError::get_error_code, 50002)));
  EXPECT_THAT([&] { seeds[1].throw_if_invalid(); },
              ::testing::Throws<KeyAccessError>(
                  ::testing::Property(&InternalError::get_error_code, 50001)));
  // Deriving a key raises the stored error just as the explicit validity check does, so a caller
  // that skips the check still cannot get a key for a missing generation.
  EXPECT_THAT([&] { seeds[2].X25519(); }, ::testing::Throws<KeyAccessError>(::testing::Property(
                                              &InternalError::get_error_code, 50003)));

  // This device's current key only as the pair, its earlier key among the
  // public ones.
  const jxmail::DeviceSigningPublicKey pair = entity.get_current_signing_keypair().to_public_key();
  EXPECT_EQ(pair.get_jb_device_id(), kX);
  EXPECT_EQ(pair.get_device_generation(), 2u);
  EXPECT_EQ(pair.get_validity(), KeyValidity::CURRENT);
  // The pair comes from the device key put into the context by the fixture, not from the signing
  // key the forged chain lists for X.
  EXPECT_EQ(pair.get_public_key(), mine_.PublicSigningKey());
  std::vector<KeyRow> rows = Rows(entity.get_all_signing_keys());
  // Calling back or pop_back on an empty vector is undefined, so an empty list has to end the test
  // here.
  ASSERT_FALSE(rows.empty());
  // This device's current key is expected at the end of the list. Once it is removed, the
  // remaining seven are compared in any order.
  EXPECT_EQ(rows.back(), KeyRow(kX, 2, Bytes(mine_.PublicSigningKey()), KeyValidity::CURRENT));
  rows.pop_back();
  EXPECT_THAT(rows, UnorderedElementsAreArray(KeysButThisDevicesCurrent()));
}

TEST_F(UserEntitiesTest, ResolutionErrorExplainsEachMissingGeneration) {
  const std::unique_ptr<User> user = MakeUser(Chain());
  const auto key_of = [](uint8_t g) { return ForgePuk(g).advert.email_encryption().key_bytes(); };
  struct Case {
    uint32_t generation;
    int code;
    std::string key;
    std::vector<std::string> approvers;
  };
  // The outcome follows from comparing the generation's last access with the seqno that added this
  // device, 5. Generation 2 was last shared at 3, before X, with R1, A and R2, and of these only A
  // is active, so A can approve. Generation 1 reached R1 alone, which is revoked. Generation 3 was
  // last shared at 5, which is not before X, so it gets the code without a remedy.
  const std::vector<Case> cases = {
      // Every device that had it is revoked.
      {1, 50002, key_of(1), {}},
      // Shared before this device came: the still-active devices that had it.
      {2, 50001, key_of(2), {kA}},
      // Shared at or after this device's seqno: no remedy to offer.
      {3, 50003, key_of(3), {}},
      // Not on the chain at all: no key to name.
      {9, 50003, std::string(34, '\0'), {}},
  };
  for (const Case& c : cases) {
    // Adds the generation to any failure message, since all cases run through the same
    // expectations.
    SCOPED_TRACE(c.generation);
    const KeyAccessError error = user->ComputeResolutionError(tc_.ctx, c.generation);
    EXPECT_EQ(error.get_error_code(), c.code);
    EXPECT_EQ(error.get_key_generation(), c.generation);
    EXPECT_EQ(Bytes(error.get_public_key()), c.key);
    std::vector<std::string> approvers;
    for (const BasicUserDeviceInfo& info : error.get_approvers())
      approvers.push_back(info.device_id);
    // The approver list is compared exactly, so the cases without a remedy also prove that no
    // device is suggested.
    EXPECT_EQ(approvers, c.approvers);
  }
}

TEST_F(UserEntitiesTest, ResolutionErrorNeedsThisDeviceActiveOnTheChain) {
  client::UserChainState state = Chain();
  (*state.mutable_devices())[5].set_active(false);
  // Device A is still active, so the user is not stranded. The call for secrets therefore gets as
  // far as looking up this device and fails there.
  const std::unique_ptr<User> revoked = MakeUser(state);
  EXPECT_THAT([&] { revoked->ComputeResolutionError(tc_.ctx, 2); },
              ThrowsInternalError<ClientException>(
                  20011, 0, ::testing::HasSubstr("find_device_by_id: device is inactive")));
  EXPECT_THAT([&] { revoked->ToEmailEntityWithSecrets(tc_.ctx); },
              ThrowsInternalError<ClientException>(
                  20011, 0, ::testing::HasSubstr("find_device_by_id: device is inactive")));

  // The device id lives in the shared context and affects users already built from it, so this
  // change has to come after the checks on the revoked device.
  tc_.gctx.setJBDeviceID(JBDeviceID("device-unknown"));
  const std::unique_ptr<User> user = MakeUser(Chain());
  // Generation 9 is not on the chain and would give a KeyAccessError on a known device. The
  // ClientException shows that the device lookup comes first.
  EXPECT_THAT([&] { user->ComputeResolutionError(tc_.ctx, 9); },
              ThrowsInternalError<ClientException>(
                  20011, 0, ::testing::HasSubstr("sigchain device not found with id")));
}

TEST_F(UserEntitiesTest, SecretsOfAnotherUserAreRefusedBeforeAnythingElse) {
  client::UserChainState state = Chain();
  // Only the uid differs. The state still contains the seed of generation 4, so the refusal rests
  // on the comparison of uids and not on a lack of secrets.
  state.mutable_user_id()->set_uid("bob");
  const std::unique_ptr<User> bob = MakeUser(state);
  // Nothing else would let the call get far: this device is not set.
  tc_.gctx.setJBDeviceID(JBDeviceID());
  const std::string message =
      "Cannot get secrets of other user ( Alice+Mail@Example.COM ): (theirs) bob != alice (ours)";
  EXPECT_THAT([&] { bob->ToEmailEntityWithSecrets(tc_.ctx); },
              ThrowsInternalError<KeyAccessError>(50004, 25, message));
  EXPECT_THAT([&] { bob->ToVoicemailEntityWithSecrets(tc_.ctx); },
              ThrowsInternalError<KeyAccessError>(50004, 25, message));
  // The public forms are for everyone.
  EXPECT_TRUE(bob->ToEmailEntity(tc_.ctx).has_encryption_key());
  EXPECT_TRUE(bob->ToVoicemailEntity(tc_.ctx).get_latest_key().has_value());
}

TEST_F(UserEntitiesTest, StrandedUserHasPublicKeysButNoLatestKeyAndNoSecrets) {
  const std::unique_ptr<User> user = MakeUser(Stranded());
  const jxmail::EmailEntity entity = user->ToEmailEntity(tc_.ctx);
  EXPECT_FALSE(entity.has_encryption_key());
  const std::vector<DeviceSigningPublicKey> keys = entity.get_all_signing_keys();
  // One key for R1, three for A, two for R2 and two for X. Revocation keeps the keys in the list
  // and changes their validity, the current ones included.
  EXPECT_EQ(keys.size(), 8u);
  for (const DeviceSigningPublicKey& key : keys)
    EXPECT_EQ(key.get_validity(), KeyValidity::INVALID);
  EXPECT_FALSE(user->ToVoicemailEntity(tc_.ctx).get_latest_key().has_value());

  // This device is inactive as well, which would otherwise give the error from the device lookup.
  // Getting the stranded message proves that this check runs earlier.
  EXPECT_THAT([&] { user->ToEmailEntityWithSecrets(tc_.ctx); },
              ThrowsInternalError<ClientException>(
                  1, 123, "ToEmailEntityWithSecrets: User is stranded, cannot get latest PUK."));
  EXPECT_THAT(
      [&] { user->ToVoicemailEntityWithSecrets(tc_.ctx); },
      ThrowsInternalError<ClientException>(
          1, 123, "ToVoicemailEntityWithSecrets: User is stranded, cannot get latest PUK."));
  // The inbox's record has no stranded check.
  EXPECT_EQ(user->ToUserKeysAtSeqno().seqno().seqno(), 6u);
}

TEST_F(UserEntitiesTest, LatestGenerationWithoutSeedCannotMakeTheSecretEntity) {
  client::UserChainState state = Chain();
  // The public half of generation 4 stays on the chain, so the user still has a latest key and
  // passes the stranded check. Only the seed is gone.
  state.mutable_puk_secrets()->erase(4);
  const std::unique_ptr<User> user = MakeUser(state);
  // Generation 4 was shared at seqno 6, after this device came: no remedy.
  EXPECT_THAT([&] { user->ToEmailEntityWithSecrets(tc_.ctx); },
              ::testing::Throws<KeyAccessError>(
                  ::testing::Property(&InternalError::get_error_code, 50003)));
  // The voicemail form derives nothing at construction.
  EXPECT_EQ(user->ToVoicemailEntityWithSecrets(tc_.ctx).get_seeds().size(), 4u);
}

TEST_F(UserEntitiesTest, SigningKeyOfTheWrongSizeIsRefused) {
  // Entry 2 is device A, and the changed key is its second expired one. A single malformed key is
  // enough to refuse the whole entity, even if it belongs to another device and is no longer
  // current.
  client::UserChainState state = Chain();
  (*state.mutable_devices())[2].mutable_expired_keys(1)->mutable_signing()->set_key_bytes(
      std::string(33, 'k'));
  const std::unique_ptr<User> user = MakeUser(state);
  const auto refused = ::testing::ThrowsMessage<jexobox::CryptoException>(
      ::testing::HasSubstr("from_string: PublicKey k size is 33"));
  EXPECT_THAT([&] { user->ToEmailEntity(tc_.ctx); }, refused);
  EXPECT_THAT([&] { user->ToEmailEntityWithSecrets(tc_.ctx); }, refused);
}

TEST_F(UserEntitiesTest, VoicemailEntitiesUseTheVoicemailApplicationKey) {
  const std::unique_ptr<User> user = MakeUser(Chain());
  // The voicemail key is a separate key in the same advert as the e-mail key, so one generation
  // number covers both.
  const std::string advertised = ForgePuk(4).advert.annex_1().application_key(1).key_bytes();

  const voicemail::Entity entity = user->ToVoicemailEntity(tc_.ctx);
  EXPECT_EQ(entity.get_entity_id().to_proto().id(), "alice");
  EXPECT_EQ(entity.get_entity_id().to_proto().cloud_id().id(), 7u);
  EXPECT_EQ(entity.get_entity_id().to_proto().entity_type(), 1u);
  ASSERT_TRUE(entity.get_latest_key().has_value());
  EXPECT_EQ(Bytes(entity.get_latest_key()->get_public_key()), advertised);
  EXPECT_EQ(entity.get_latest_key()->get_generation(), 4u);
  EXPECT_EQ(entity.get_latest_key()->get_key_type(), voicemail::KeyType::PER_USER_VOICEMAIL_SEED);

  const voicemail::EntityWithSecrets secrets = user->ToVoicemailEntityWithSecrets(tc_.ctx);
  const std::vector<voicemail::Seed>& seeds = secrets.get_seeds();
  ASSERT_EQ(seeds.size(), 4u);
  for (uint32_t g = 1; g <= 4; ++g) {
    EXPECT_EQ(seeds[g - 1].get_generation(), g);
    EXPECT_EQ(seeds[g - 1].get_key_type(), voicemail::KeyType::PER_USER_VOICEMAIL_SEED);
  }
  // Repeats the derivation from the held seed and must arrive at the advertised public key. The
  // context string and the salt are both inputs, so a change to either side's values would break
  // the match.
  const auto derived = seeds[3].get_seed_or_throw().DeriveEncryptionKeyPair(
      CtxClientKDFPerUserVoicemailX25519, kZeroSalt);
  EXPECT_EQ(Bytes(derived.PublicKey()), advertised);
  // The same explanation as the e-mail form, naming the e-mail key.
  try {
    seeds[1].get_seed_or_throw();
    // Reached only if the call above does not throw. Without it, a seed that wrongly exists would
    // let the test pass without running the checks in the handler.
    ADD_FAILURE() << "generation 2 has no seed here";
  } catch (const KeyAccessError& error) {
    EXPECT_EQ(error.get_error_code(), 50001);
    EXPECT_EQ(Bytes(error.get_public_key()), ForgePuk(2).advert.email_encryption().key_bytes());
  }
}

TEST_F(UserEntitiesTest, UserKeysAtSeqnoRecordTheLatestEmailKey) {
  const client::UserKeysAtSeqno keys = MakeUser(Chain())->ToUserKeysAtSeqno();
  EXPECT_EQ(keys.entity_id().id(), "alice");
  EXPECT_EQ(keys.entity_id().entity_type(), 1u);
  // Four generations are on the chain, but the record names the latest alone, so a rotation
  // changes this entry rather than adding one.
  ASSERT_EQ(keys.public_keys_size(), 1);
  EXPECT_EQ(keys.public_keys(0).kid().key_type(), 2u);
  EXPECT_EQ(keys.public_keys(0).kid().generation(), 4u);
  EXPECT_EQ(keys.public_keys(0).public_key().key(),
            ForgePuk(4).advert.email_encryption().key_bytes());
  EXPECT_EQ(keys.seqno().seqno(), 6u);
  EXPECT_EQ(keys.email(), " Alice+Mail@Example.COM ");

  client::UserChainState state = Chain();
  // With no generation left there is no latest key to record. The call then throws instead of
  // returning a record without keys, and unlike the e-mail form it has no stranded check to fail
  // first.
  state.clear_puks();
  state.clear_puk_secrets();
  EXPECT_THAT([&] { MakeUser(state)->ToUserKeysAtSeqno(); },
              ThrowsInternalError<ClientException>(
                  1, 123, "ToUserKeysAtSeqno: GetLatestPUKPublicHalf returned none"));
}

TEST_F(UserEntitiesTest, AccountMinManifestVersionComesFromTheAccountChain) {
  const std::unique_ptr<User> user = MakeUser(Chain());
  // Without an account chain the result is 0. The same user is asked again after the chain is set,
  // so the value must be read at the time of the call and not fixed when the user is built.
  EXPECT_EQ(user->AccountMinManifestVersion(), 0);
  client::AccountChainState account;
  account.set_settings(23);
  user->SetAccountChain(std::make_unique<account_sigchain::State>(account));
  EXPECT_EQ(user->AccountMinManifestVersion(), 23);
}

}  // namespace
}  // namespace jexobase::testing
