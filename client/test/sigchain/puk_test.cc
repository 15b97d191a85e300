// Per-user keys: every derived key and commitment against HKDF-SHA-256 and
// HMAC-SHA-256 computed with OpenSSL and key pairs made with libsodium, the
// stored form, and seed boxes opened with a shared key computed with
// libsodium.

#include "sigchain/puk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "support/forged_puk.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/symmetric.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {
namespace {

using jexobase::testing::ForgeBoxDeviceKey;
using jexobase::testing::PukBoxAd;
using jexobase::testing::SealPukSeedBox;
using jexobase::testing_util::ThrowsInternalError;
using jexobox::encryption::asymmetric::PublicKey;
using Bytes = std::vector<uint8_t>;

// Brings arrays, keys and vectors of different types to one type, so that values from the code
// under test and from the two libraries can be compared with a plain ==.
template <typename T>
Bytes BytesOf(const T& value) {
  return Bytes(value.begin(), value.end());
}

// Strings pick this overload, since a non-template function wins over an equally good template.
// Converting each char to uint8_t makes byte 0xA0 equal 160 even where char is signed.
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// RFC 5869 HKDF with SHA-256, a salt of 32 zero bytes, the label as info and
// 32 bytes out.
Bytes Hkdf(const Bytes& key, const std::string& label) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const std::array<uint8_t, 32> salt{};
  Bytes out(32);
  // OpenSSL reads this as the room in the buffer and overwrites it with the length produced, which
  // is why it is checked again after the call.
  size_t size = out.size();
  // The steps must run in this order, as parameters can be set only after the derive operation is
  // initialized. The chain stops at the first failure; OpenSSL reports some errors as negative
  // numbers, hence > 0 and not a plain truth test.
  const bool ok =
      ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label.data()),
                                  static_cast<int>(label.size())) > 0 &&
      EVP_PKEY_derive(ctx, out.data(), &size) > 0;
  EVP_PKEY_CTX_free(ctx);
  // This is EXPECT and not ASSERT because ASSERT can be used only in functions returning void.
  // After a failure the test is marked as failed but goes on with whatever is in the buffer.
  EXPECT_TRUE(ok && size == 32);
  return out;
}

// HMAC-SHA-256 keyed with `key` over the label's characters.
Bytes HmacOverLabel(const Bytes& key, const std::string& label) {
  Bytes mac(32);
  unsigned int size = 0;
  EXPECT_NE(
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac.data(), &size),
      nullptr);
  return mac;
}

// libsodium's key pair of a 32-byte seed, its public key in the toolkit's
// 34-byte form.
struct SodiumPair {
  Bytes public_key;
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> secret_key{};
};
SodiumPair SodiumPairOf(const Bytes& seed) {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so both must
  // pass; only -1 is a failure. That lets each test call this helper without caring about order.
  EXPECT_EQ(sodium_init() >= 0, true);
  SodiumPair pair;
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pk{};
  // libsodium reads exactly 32 bytes through the bare pointer and checks no length, so the seed
  // must have that size. It hashes the seed to get the secret key; the two are not the same bytes.
  EXPECT_EQ(crypto_box_seed_keypair(pk.data(), pair.secret_key.data(), seed.data()), 0);
  // The prefix 1, 3 plus 32 key bytes gives the 34 bytes that the toolkit's public keys have.
  pair.public_key = {1, 3};
  pair.public_key.insert(pair.public_key.end(), pk.begin(), pk.end());
  return pair;
}

// The shared key of a seed box: HSalsa20 of the X25519 product
// (crypto_scalarmult) with a zero input, which is crypto_box_beforenm.
Bytes SodiumSharedKey(const std::array<uint8_t, 32>& secret_key, const PublicKey& peer) {
  std::array<uint8_t, crypto_scalarmult_BYTES> product{};
  // The offset of 2 steps over the prefix, since libsodium expects the bare 32-byte point. Passing
  // the key from its start would multiply with the wrong bytes and give no error.
  EXPECT_EQ(crypto_scalarmult(product.data(), secret_key.data(), peer.data() + 2), 0);
  const std::array<uint8_t, 16> zero{};
  Bytes shared(32);
  EXPECT_EQ(crypto_core_hsalsa20(shared.data(), zero.data(), product.data(), nullptr), 0);
  Bytes beforenm(32);
  EXPECT_EQ(crypto_box_beforenm(beforenm.data(), peer.data() + 2, secret_key.data()), 0);
  // The key is built in two ways, step by step and in one call. If they differ, the helper is
  // wrong, and this shows here before the value is used to judge the code under test.
  EXPECT_EQ(shared, beforenm);
  return shared;
}

// A device key whose X25519 secret the test knows.
struct KnownDevice {
  SodiumPair pair;
  DeviceKey key;
};
// Different seed bytes give different devices, and the same byte gives the same device on each
// run.
KnownDevice MakeKnownDevice(uint8_t seed_byte) {
  const Bytes seed(32, seed_byte);
  SodiumPair sodium = SodiumPairOf(seed);
  jexobox::encryption::asymmetric::KeyPair pair{};
  pair[0] = 1;
  pair[1] = 4;
  // The layout is a 34-byte secret half followed by a 34-byte public half. The prefix 1, 4 fills
  // bytes 0 and 1, the secret bytes 2 to 33, and the public key from byte 34 on, already with its
  // own prefix 1, 3.
  std::copy(sodium.secret_key.begin(), sodium.secret_key.end(), pair.begin() + 2);
  std::copy(sodium.public_key.begin(), sodium.public_key.end(), pair.begin() + 34);
  DeviceKey key(SecretKeySeedBase(seed.data(), seed.size())
                    .DeriveSigningKeyPair("known device signing", std::array<uint8_t, 32>{}),
                Curve25519KeyPair(pair));
  // Moving the pair is fine only at this point, because its bytes have already been copied into
  // the key pair above.
  return KnownDevice{std::move(sodium), std::move(key)};
}

// The bytes rise from 0xA0 to 0xBF with no repeats, so a shifted, reversed or cut copy would not
// compare equal.
const Bytes kSeed = [] {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
  return seed;
}();

// The generation goes only into the box data, while the seed stays the same. Two results with
// different generations must therefore derive the same keys.
PUK SeededPUK(uint32_t generation) {
  return PUK(SecretKeySeedBase(kSeed.data(), kSeed.size()), PukBoxAd(generation));
}

raradiver::v1::PerUserKeyGeneration Gen(uint32_t generation) {
  raradiver::v1::PerUserKeyGeneration g;
  g.set_generation(generation);
  return g;
}

// The first label of a pair derives the application's own seed from the user seed, the second
// derives the X25519 seed from that. The position in the array is the number of the application
// key, so the order matters.
const std::array<std::pair<const char*, const char*>, 4> kApplicationLabels{{
    {"Jexobase-2-ClientOnly-KDF-PerUserApplication0_Seed",
     "Jexobase-2-ClientOnly-KDF-PerUserApplication0_X25519"},
    {"Jexobase-2-ClientOnly-KDF-PerUserApplication1_Seed",
     "Jexobase-2-ClientOnly-KDF-PerUserApplication1_X25519"},
    {"Jexobase-2-ClientOnly-KDF-PerUserApplication2_Seed",
     "Jexobase-2-ClientOnly-KDF-PerUserApplication2_X25519"},
    {"Jexobase-2-ClientOnly-KDF-PerUserApplication3_Seed",
     "Jexobase-2-ClientOnly-KDF-PerUserApplication3_X25519"},
}};

// Every value a PUK derives, as bytes, for comparing two PUKs.
std::vector<Bytes> Derived(const PUK& puk) {
  std::vector<Bytes> values = {
      BytesOf(puk.X25519().PublicKey()),           BytesOf(puk.GetSymmetricKey()),
      BytesOf(puk.RandomizationCommitment()),      BytesOf(puk.EmailX25519().PublicKey()),
      BytesOf(puk.EmailRandomizationCommitment()),
  };
  for (const PublicKey& key : puk.ApplicationX25519PublicKeys()) values.push_back(BytesOf(key));
  return values;
}

// The expected values are built without the code under test. Some take one HKDF step from the
// seed; the e-mail and application values take two, first to a seed of their own and then to the
// key or commitment seed.
TEST(PUK, EveryDerivationIsHKDFOfTheSeedUnderItsLabel) {
  const PUK puk = SeededPUK(3);
  const Bytes email_seed = Hkdf(kSeed, "Jexobase-2-ClientOnly-KDF-PerUserEmailSeed");

  EXPECT_EQ(BytesOf(puk.GetSymmetricKey()),
            Hkdf(kSeed, "Jexobase-2-ClientOnly-KDF-PerUserSymmetricKey"));
  EXPECT_EQ(BytesOf(puk.X25519().PublicKey()),
            SodiumPairOf(Hkdf(kSeed, "Jexobase-2-ClientOnly-KDF-PerUserX25519")).public_key);
  // A commitment is not an HKDF output itself: HKDF gives a randomization seed, and that seed then
  // keys an HMAC over a second label. Swapping the two labels would give a different value.
  EXPECT_EQ(BytesOf(puk.RandomizationCommitment()),
            HmacOverLabel(Hkdf(kSeed, "Jexobase-2-ClientOnly-KDF-PerUserRandomizationSeed"),
                          "Jexobase-2-ClientOnly-KDF-PerUserRandomizationCommitment"));
  EXPECT_EQ(
      BytesOf(puk.EmailX25519().PublicKey()),
      SodiumPairOf(Hkdf(email_seed, "Jexobase-2-ClientOnly-KDF-PerUserEmailX25519")).public_key);
  EXPECT_EQ(
      BytesOf(puk.EmailRandomizationCommitment()),
      HmacOverLabel(Hkdf(email_seed, "Jexobase-2-ClientOnly-KDF-PerUserEmailRandomizationSeed"),
                    "Jexobase-2-ClientOnly-KDF-PerUserEmailRandomizationCommitment"));

  const std::vector<PublicKey> application_keys = puk.ApplicationX25519PublicKeys();
  // The loop below indexes up to element 3, so a shorter list has to end the test here.
  ASSERT_EQ(application_keys.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto index = static_cast<SigchainAppKeyIndex>(i);
    const Bytes application_seed = Hkdf(kSeed, kApplicationLabels[i].first);
    EXPECT_EQ(BytesOf(puk.ApplicationSeed(index).Seed()), application_seed);
    const Bytes expected =
        SodiumPairOf(Hkdf(application_seed, kApplicationLabels[i].second)).public_key;
    // The key is checked through the single getter and through the list, so the two ways to reach
    // an application key must agree in value and order.
    EXPECT_EQ(BytesOf(puk.ApplicationX25519(index).PublicKey()), expected);
    EXPECT_EQ(BytesOf(application_keys[i]), expected);
    EXPECT_EQ(application_keys[i][0], 1);
    EXPECT_EQ(application_keys[i][1], 3);
  }
  // The legacy e-mail key and application key 0 are separate derivations.
  EXPECT_NE(puk.EmailX25519().PublicKey(),
            puk.ApplicationX25519(SigchainAppKeyIndex::EMAIL).PublicKey());
}

// The expected key uses the secret half that libsodium makes from the X25519 derivation, and a
// peer whose secret is also known. This way the exchange is compared with an outside result and
// not just with itself.
TEST(PUK, DiffieHellmanExchangeIsTheGenerationKeysSharedKey) {
  const PUK puk = SeededPUK(1);
  const SodiumPair own = SodiumPairOf(Hkdf(kSeed, "Jexobase-2-ClientOnly-KDF-PerUserX25519"));
  const KnownDevice peer = MakeKnownDevice(0x42);
  const PublicKey peer_key = peer.key.PublicEncryptionKey();
  EXPECT_EQ(BytesOf(puk.DiffieHellmanExchange(peer_key)),
            SodiumSharedKey(own.secret_key, peer_key));
  // Both sides agree.
  EXPECT_EQ(BytesOf(puk.DiffieHellmanExchange(peer_key)),
            BytesOf(peer.key.DiffieHellmanExchange(puk.X25519().PublicKey())));
}

TEST(PUK, ConstructorsSetTheBoxDataAndTheSeed) {
  const PUK fresh(Gen(4));
  EXPECT_EQ(fresh.Generation().generation(), 4u);
  EXPECT_EQ(fresh.Serialize().ad().SerializeAsString(), PukBoxAd(4).SerializeAsString());
  EXPECT_EQ(fresh.Serialize().seed().size(), 32u);
  // Two keys made for the same generation must have different seeds: the generation does not
  // determine the secret.
  EXPECT_NE(PUK(Gen(4)).Serialize().seed(), fresh.Serialize().seed());

  raradiver::v1::PerUserKeyDeviceBoxAssociatedData ad = PukBoxAd(2);
  // Version 7 is kept as given. The constructor stores the box data unchanged; the version is
  // judged when a box is opened.
  ad.mutable_v()->set_version(7);
  const PUK with_ad(ad);
  EXPECT_EQ(with_ad.Serialize().ad().SerializeAsString(), ad.SerializeAsString());
  EXPECT_NE(PUK(ad).Serialize().seed(), with_ad.Serialize().seed());

  // The same seed under another generation derives the same keys.
  const PUK source = SeededPUK(3);
  // The clone changes only the generation in the box data. The last check of this test makes sure
  // that the source still says 3.
  const PUK clone = source.CloneWithGen(Gen(9));
  EXPECT_EQ(Derived(clone), Derived(source));
  EXPECT_EQ(clone.Serialize().seed(), source.Serialize().seed());
  EXPECT_EQ(clone.Generation().generation(), 9u);
  EXPECT_EQ(clone.Serialize().ad().SerializeAsString(), PukBoxAd(9).SerializeAsString());
  EXPECT_EQ(source.Generation().generation(), 3u);
}

TEST(PUK, TheStoredFormRoundTrips) {
  const PUK puk = SeededPUK(5);
  const client::PerUserKeyFull full = puk.Serialize();
  EXPECT_EQ(BytesOf(full.seed()), kSeed);
  EXPECT_EQ(full.ad().SerializeAsString(), PukBoxAd(5).SerializeAsString());

  const PUK restored(full);
  EXPECT_EQ(Derived(restored), Derived(puk));
  EXPECT_EQ(restored.Serialize().SerializeAsString(), full.SerializeAsString());

  // Stored data without box data still loads. The generation reads as 0, and saving it again adds
  // no version that was not there.
  client::PerUserKeyFull no_ad = full;
  no_ad.clear_ad();
  EXPECT_EQ(PUK(no_ad).Generation().generation(), 0u);
  EXPECT_FALSE(PUK(no_ad).Serialize().ad().has_v());

  // Besides an empty seed, the sizes lie one below and one above the required 32, so a check that
  // merely asks for enough bytes would fail here.
  for (const size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    client::PerUserKeyFull bad = full;
    bad.set_seed(std::string(size, 'x'));
    // The braces matter: PUK(bad); as a statement would declare a new variable named bad instead
    // of constructing a key from the message.
    EXPECT_THAT([&] { PUK{bad}; }, ::testing::ThrowsMessage<jexobox::CryptoException>(
                                       "from_string: SecretKey k size is " + std::to_string(size) +
                                       ", should be equal to 32"));
  }
}

TEST(PUKBox, ABoxSealsTheSeedToTheReceiverKey) {
  const PUK puk = SeededPUK(2);
  const KnownDevice sender = MakeKnownDevice(0x31);
  const KnownDevice receiver = MakeKnownDevice(0x32);
  const raradiver::v1::UserKeyBox box =
      puk.BoxForDevice(sender.key, receiver.key.PublicEncryptionKey());

  EXPECT_EQ(box.ad().SerializeAsString(), PukBoxAd(2).SerializeAsString());
  EXPECT_EQ(BytesOf(box.sender_key().key_bytes()), sender.pair.public_key);
  EXPECT_EQ(BytesOf(box.receiver_key().key_bytes()), receiver.pair.public_key);
  EXPECT_FALSE(box.has_escrow_ad());
  // Both key ids must be in the public form with prefix 1, 3. This would catch a secret half, with
  // prefix 1, 4, being written into the box.
  for (const std::string& kid : {box.sender_key().key_bytes(), box.receiver_key().key_bytes()}) {
    ASSERT_EQ(kid.size(), 34u);
    EXPECT_EQ(kid[0], 1);
    EXPECT_EQ(kid[1], 3);
  }
  // 40 bytes of tag and nonce, then the 32 sealed seed bytes.
  ASSERT_EQ(box.ciphertext().ciphertext_bytes().size(), 72u);

  // Opened without the code under test: the shared key from libsodium.
  jexobox::encryption::symmetric::SecretKey shared;
  const Bytes shared_bytes =
      SodiumSharedKey(receiver.pair.secret_key, sender.key.PublicEncryptionKey());
  std::copy(shared_bytes.begin(), shared_bytes.end(), shared.begin());
  EXPECT_EQ(BytesOf(sender.key.DiffieHellmanExchange(receiver.key.PublicEncryptionKey())),
            shared_bytes);
  // The label and the digest of the box data must match what was used for sealing, or the
  // decryption throws. That ties the sealed seed to its generation and version.
  const Bytes plaintext = jexobox::encryption::symmetric::decrypt(
      shared, "Jexobase-2-ClientOnly-AD-PUKPropagation", WoofDigest(PukBoxAd(2)),
      BytesOf(box.ciphertext().ciphertext_bytes()));
  EXPECT_EQ(plaintext, kSeed);

  // And by the receiver.
  const PUK opened = PUK::UnboxFromDevice(box, receiver.key);
  EXPECT_EQ(opened.Serialize().SerializeAsString(), puk.Serialize().SerializeAsString());
  // Each box draws its own nonce.
  EXPECT_NE(puk.BoxForDevice(sender.key, receiver.key.PublicEncryptionKey())
                .ciphertext()
                .ciphertext_bytes(),
            box.ciphertext().ciphertext_bytes());
}

// The box is made by the test's own sealing helper and opened by the code under test, the reverse
// of the direction above. An error made alike in sealing and opening would go unnoticed in a plain
// round trip.
TEST(PUKBox, BoxesSealedIndependentlyOpen) {
  const DeviceKey sender = ForgeBoxDeviceKey(0x21);
  const DeviceKey receiver = ForgeBoxDeviceKey(0x22);
  raradiver::v1::UserKeyBox box = SealPukSeedBox(
      std::string(kSeed.begin(), kSeed.end()), PukBoxAd(6), sender, receiver.PublicEncryptionKey());
  // The receiver key only says whom the box is for; opening does not read it.
  box.mutable_receiver_key()->set_key_bytes("not a key");
  const PUK opened = PUK::UnboxFromDevice(box, receiver);
  EXPECT_EQ(Derived(opened), Derived(SeededPUK(6)));
  EXPECT_EQ(opened.Generation().generation(), 6u);
}

TEST(PUKBox, FaultyBoxesDoNotOpen) {
  const PUK puk = SeededPUK(2);
  const DeviceKey sender = ForgeBoxDeviceKey(0x21);
  const DeviceKey receiver = ForgeBoxDeviceKey(0x22);
  const auto open = [&](const raradiver::v1::UserKeyBox& box) {
    // The box is captured by value because the tests below keep rewriting one variable. The
    // receiver is captured by reference and outlives the calls.
    return [box, &receiver] { PUK::UnboxFromDevice(box, receiver); };
  };
  const raradiver::v1::UserKeyBox good = puk.BoxForDevice(sender, receiver.PublicEncryptionKey());

  // The version is checked before any key work: a short sender key does not
  // change the error.
  const auto unknown_version = [](const std::string& version) {
    return ThrowsInternalError<ClientException>(
        1, 123, "UnboxFromDevice: unrecognized UserKeyBox version " + version);
  };
  raradiver::v1::UserKeyBox box = good;
  box.mutable_ad()->mutable_v()->set_version(2);
  // The box now has two faults, version 2 and a 33-byte sender key. Getting the version error
  // proves which check comes first.
  box.mutable_sender_key()->mutable_key_bytes()->pop_back();
  EXPECT_THAT(open(box), unknown_version("2"));
  box = good;
  // Box data that is absent, or has no version in it, reads as version 0 by protobuf's defaults
  // and is refused like an unknown number.
  box.clear_ad();
  box.clear_sender_key();
  EXPECT_THAT(open(box), unknown_version("0"));
  box = good;
  box.mutable_ad()->clear_v();
  EXPECT_THAT(open(box), unknown_version("0"));

  struct Case {
    const char* name;
    std::function<void(raradiver::v1::UserKeyBox&)> spoil;
  };
  // These boxes pass the version check and have a sender key of valid size, so they fail in the
  // decryption. The generation is authenticated, so editing it is enough. Byte 60 lies past the 40
  // bytes of tag and nonce, at sealed seed byte 20, while 39 bytes cannot hold even tag and nonce.
  const std::vector<Case> undecryptable = {
      {"another generation in ad", [](auto& b) { b.mutable_ad()->mutable_g()->set_generation(3); }},
      {"ad without generation", [](auto& b) { b.mutable_ad()->clear_g(); }},
      {"tampered ciphertext",
       [](auto& b) { (*b.mutable_ciphertext()->mutable_ciphertext_bytes())[60] ^= 1; }},
      {"truncated ciphertext",
       [](auto& b) { b.mutable_ciphertext()->mutable_ciphertext_bytes()->resize(39); }},
      {"another sender",
       [](auto& b) {
         // Another real key and not random text, so that it parses as a public key and the failure
         // comes from the different shared key.
         const PublicKey other = ForgeBoxDeviceKey(0x23).PublicEncryptionKey();
         b.mutable_sender_key()->set_key_bytes(std::string(other.begin(), other.end()));
       }},
  };
  for (const Case& c : undecryptable) {
    SCOPED_TRACE(c.name);
    box = good;
    c.spoil(box);
    // The second pair of parentheses runs the check: EXPECT_THROW takes a statement, while the
    // matchers used with EXPECT_THAT take the callable itself.
    EXPECT_THROW(open(box)(), jexobox::CryptoException);
  }
  // The box itself is unchanged here, but a device with another secret computes another shared key
  // and cannot open it.
  EXPECT_THROW(PUK::UnboxFromDevice(good, ForgeBoxDeviceKey(0x24)), jexobox::CryptoException);

  box = good;
  // One more byte makes 35. The size is refused while the key is being read, before any exchange
  // takes place.
  box.mutable_sender_key()->mutable_key_bytes()->append("x");
  EXPECT_THAT(open(box), ::testing::ThrowsMessage<jexobox::CryptoException>(
                             "from_string: PublicKey k size is 35, should be equal to 34"));

  // A box that authenticates but holds no 32-byte seed.
  box = SealPukSeedBox(std::string(31, 's'), PukBoxAd(2), sender, receiver.PublicEncryptionKey());
  EXPECT_THAT(open(box), ::testing::ThrowsMessage<jexobox::CryptoException>(
                             "from_vector: SecretKey k size is 31, should be equal to 32"));
}

}  // namespace
}  // namespace jexobase
