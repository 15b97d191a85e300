#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/device_key.pb.h"
#include "core/client_exception.h"
#include "core/time_format.h"
#include "raradiver/v1/types.pb.h"
#include "support/manual_clock.h"
#include "zududur/code_of.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/curve25519_key_pair.h"
#include "zududur/cpp/ed25519.h"
#include "zududur/cpp/lifespan.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/security_code.h"
#include "zududur/cpp/signing_key_pair.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/x25519.h"
#include "zududur/hex_for_tests.h"
#include "zududur/key_test_support.h"

namespace jexobase {
namespace {

namespace signing = jexobox::signing;
namespace asymmetric = jexobox::encryption::asymmetric;
using jexobox::CryptoException;
using key_test::Pattern32;
using testing::ManualClock;
using toolkit_test::CodeOf;
using toolkit_test::ToHex;

constexpr int64_t kSecond = 1'000'000'000;
const std::string kContext = "Jexobase-1-Test-Sig-KeyPairs";

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- typed layouts, hex forms, key ids and security codes ----

TEST(KeyPairsTest, PublicKeysAreTypedAndRenderAs68LowercaseDigits) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const signing::PublicKey spub = sp.PublicKey();
  EXPECT_EQ(spub[0], 1);
  EXPECT_EQ(spub[1], 1);
  EXPECT_EQ(sp.PublicKeyHex(), ToHex(spub));
  EXPECT_EQ(sp.PublicKeyHex().size(), 68u);
  EXPECT_EQ(sp.PublicKeyHex().substr(0, 4), "0101");
  EXPECT_TRUE(IsLowerHex(sp.PublicKeyHex()));

  const Curve25519KeyPair ep = Curve25519KeyPair::KeyGen();
  const asymmetric::PublicKey epub = ep.PublicKey();
  EXPECT_EQ(epub[0], 1);
  EXPECT_EQ(epub[1], 3);
  EXPECT_EQ(ep.PublicKeyHex(), ToHex(epub));
  EXPECT_EQ(ep.PublicKeyHex().substr(0, 4), "0103");
  EXPECT_TRUE(IsLowerHex(ep.PublicKeyHex()));
}

TEST(KeyPairsTest, KeyPairWrapsTheToolkitPairUnchanged) {
  const signing::KeyPair raw = signing::generate_keypair();
  const SigningKeyPair sp(raw);
  EXPECT_EQ(ToHex(sp.PublicKey()), ToHex(raw).substr(2 * 66));

  const asymmetric::KeyPair xraw = asymmetric::generate_keypair();
  const Curve25519KeyPair ep(xraw);
  EXPECT_EQ(ToHex(ep.PublicKey()), ToHex(xraw).substr(2 * 34));
  EXPECT_EQ(ToHex(ep.Clone().PublicKey()), ToHex(ep.PublicKey()));
}

TEST(KeyPairsTest, ToKIDHoldsThe34TypedBytesAndReadsBack) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const raradiver::v1::KID kid = sp.ToKID();
  ASSERT_TRUE(kid.has_key_bytes());
  const signing::PublicKey pub = sp.PublicKey();
  EXPECT_EQ(kid.key_bytes(), std::string(pub.begin(), pub.end()));

  const SigningKeyVerifyingOnly back(kid);
  EXPECT_TRUE(back.PublicKey() == pub);
  EXPECT_EQ(back.ToKID().key_bytes(), kid.key_bytes());
}

TEST(KeyPairsTest, KIDOfAnotherLengthIsRefusedWithTheSizeCheck) {
  for (std::size_t size : {0u, 33u, 35u}) {
    raradiver::v1::KID kid;
    kid.set_key_bytes(std::string(size, '\x01'));
    try {
      SigningKeyVerifyingOnly key(kid);
      ADD_FAILURE() << "accepted " << size << " bytes";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), 31);
      EXPECT_EQ(std::string(e.what()), "from_string: PublicKey k size is " + std::to_string(size) +
                                           ", should be equal to 34");
    }
  }
}

TEST(KeyPairsTest, SecurityCodeIsTheDigitsOfTheKeyHashUnderTheSecurityCodeContext) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const signing::PublicKey pub = sp.PublicKey();
  std::array<uint8_t, 32> hash{};
  SHA256(pub.data(), pub.size(), hash.data());
  const std::string expected =
      jexobox::digits::hash_to_digits(hash, "Jexobase-1-ClientOnly-MAC-SecurityCode");
  EXPECT_EQ(SecurityCode(hash), expected);
  EXPECT_EQ(SecurityCode(pub), expected);
  EXPECT_EQ(sp.PublicKeySecurityCode(), expected);
  EXPECT_EQ(SigningKeyVerifyingOnly(pub).PublicKeySecurityCode(), expected);
  EXPECT_EQ(expected.size(), 40u);
  EXPECT_EQ(expected.find_first_not_of("0123456789"), std::string::npos);
}

TEST(KeyPairsTest, KeysThatDifferOnlyInTheirTypeByteCompareUnequal) {
  signing::PublicKey a{};
  signing::PublicKey b{};
  a[0] = b[0] = 1;
  a[1] = 1;
  b[1] = 3;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  b[1] = 1;
  EXPECT_TRUE(a == b);
}

// ---- reading hex ----

TEST(KeyPairsTest, FromHexReadsTheFirst68DigitsInEitherCase) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const std::string hex = sp.PublicKeyHex();
  EXPECT_TRUE(EdDSAPublicKeyFromHex(hex) == sp.PublicKey());

  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(EdDSAPublicKeyFromHex(upper) == sp.PublicKey());

  // Characters after the 68th are not part of the key.
  EXPECT_TRUE(EdDSAPublicKeyFromHex(hex + "ff") == sp.PublicKey());
  EXPECT_TRUE(SigningKeyVerifyingOnly(EdDSAPublicKeyHex(hex + "zz")).PublicKey() == sp.PublicKey());
}

TEST(KeyPairsTest, FromHexRefusesMalformedTextInsteadOfReadingAnotherKey) {
  const std::string hex = SigningKeyPair::KeyGen().PublicKeyHex();
  struct Case {
    std::string name;
    std::string text;
    bool too_short;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"66 digits", hex.substr(0, 66), true},
      {"67 digits (half a byte at the end)", hex.substr(0, 67), true},
      {"sign", "+" + hex.substr(1), false},
      {"minus one", "-1" + hex.substr(2), false},
      {"blank", " " + hex.substr(1), false},
      {"blank in the last pair", hex.substr(0, 66) + " f", false},
      {"0x prefix", "0x" + hex.substr(2), false},
      {"non-hex letter", hex.substr(0, 10) + "g" + hex.substr(11), false},
      {"non-hex last digit", hex.substr(0, 67) + "z", false},
      {"69 digits (odd length)", hex + "f", false},
      {"NUL inside", hex.substr(0, 20) + std::string(1, '\0') + hex.substr(21), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.too_short) {
      EXPECT_THROW(EdDSAPublicKeyFromHex(c.text), std::out_of_range);
    } else {
      EXPECT_THROW(EdDSAPublicKeyFromHex(c.text), std::invalid_argument);
    }
    EXPECT_ANY_THROW(SigningKeyVerifyingOnly{EdDSAPublicKeyHex(c.text)});
    EXPECT_ANY_THROW(
        Curve25519KeyPair::KeyGen().DiffieHellmanExchange(Curve25519PublicKeyHex(c.text)));
  }
}

// ---- signatures ----

TEST(KeyPairsTest, SignaturesVerifyOnlyForTheSameKeyContextAndHash) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const std::array<uint8_t, 32> hash = Pattern32(7);
  const signing::DetachedSig sig = sp.Sign(kContext, hash);

  EXPECT_NO_THROW(sp.Verify(kContext, hash, sig));
  const SigningKeyVerifyingOnly verifier(sp.PublicKey());
  EXPECT_NO_THROW(verifier.Verify(kContext, hash, sig));
  EXPECT_NO_THROW(
      SigningKeyVerifyingOnly(EdDSAPublicKeyHex(sp.PublicKeyHex())).Verify(kContext, hash, sig));

  std::array<uint8_t, 32> other_hash = hash;
  other_hash[31] ^= 1;
  signing::DetachedSig bad_sig = sig;
  bad_sig[0] ^= 1;
  const SigningKeyVerifyingOnly stranger(SigningKeyPair::KeyGen().PublicKey());
  EXPECT_EQ(CodeOf([&] { verifier.Verify(kContext, other_hash, sig); }), 8);
  EXPECT_EQ(CodeOf([&] { verifier.Verify(kContext + "x", hash, sig); }), 8);
  EXPECT_EQ(CodeOf([&] { verifier.Verify(kContext, hash, bad_sig); }), 8);
  EXPECT_EQ(CodeOf([&] { stranger.Verify(kContext, hash, sig); }), 8);
  EXPECT_EQ(CodeOf([&] { sp.Verify(kContext, hash, bad_sig); }), 8);
}

// ---- encryption pairs ----

TEST(KeyPairsTest, ConvertedPairMatchesTheConvertedPublicKey) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const Curve25519KeyPair converted = sp.ConvertToEncryptionKeyPair();
  const asymmetric::PublicKey from_public =
      SigningKeyVerifyingOnly(sp.PublicKey()).ConvertToEncryptionPublicKey();
  EXPECT_TRUE(converted.PublicKey() == from_public);
  EXPECT_EQ(converted.PublicKeyHex().substr(0, 4), "0103");
  // Converting is deterministic.
  EXPECT_TRUE(sp.ConvertToEncryptionKeyPair().PublicKey() == converted.PublicKey());
}

TEST(KeyPairsTest, DerivedEncryptionPairDependsOnTheContextAndIsNotTheConvertedOne) {
  const SigningKeyPair sp = SigningKeyPair::KeyGen();
  const asymmetric::PublicKey a = sp.DeriveEncryptionKeyPair("context A").PublicKey();
  EXPECT_TRUE(sp.DeriveEncryptionKeyPair("context A").PublicKey() == a);
  EXPECT_FALSE(sp.DeriveEncryptionKeyPair("context B").PublicKey() == a);
  EXPECT_FALSE(sp.ConvertToEncryptionKeyPair().PublicKey() == a);
  EXPECT_FALSE(SigningKeyPair::KeyGen().DeriveEncryptionKeyPair("context A").PublicKey() == a);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 3);
}

TEST(KeyPairsTest, DiffieHellmanGivesBothSidesTheSameKeyInEveryForm) {
  const Curve25519KeyPair alice = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair bob = Curve25519KeyPair::KeyGen();
  const auto k1 = alice.DiffieHellmanExchange(bob.PublicKey());
  EXPECT_TRUE(bob.DiffieHellmanExchange(alice.PublicKey()) == k1);
  EXPECT_TRUE(alice.dhExchange(bob.PublicKey()) == k1);
  EXPECT_TRUE(alice.DiffieHellmanExchange(Curve25519PublicKeyHex(bob.PublicKeyHex())) == k1);
  EXPECT_FALSE(Curve25519KeyPair::KeyGen().DiffieHellmanExchange(bob.PublicKey()) == k1);
}

TEST(KeyPairsTest, DiffieHellmanRefusesAPeerKeyOfAnotherType) {
  const Curve25519KeyPair alice = Curve25519KeyPair::KeyGen();
  const signing::PublicKey signing_key = SigningKeyPair::KeyGen().PublicKey();
  asymmetric::PublicKey wrong{};
  std::copy(signing_key.begin(), signing_key.end(), wrong.begin());  // type byte 1, not 3
  try {
    alice.DiffieHellmanExchange(wrong);
    ADD_FAILURE() << "accepted a signing key";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.code(), 24);
  }
}

TEST(KeyPairsTest, DeriveSymmetricKeyIsHmacKeyedWithTheTyped34BytePrivateKey) {
  const asymmetric::KeyPair raw = asymmetric::generate_keypair();
  const Curve25519KeyPair pair(raw);
  for (const std::string& context :
       std::vector<std::string>{"", "Ymgevikc-7-UgjwuiNtui-VGE-JDTppd", std::string(200, 'q')}) {
    std::array<uint8_t, 32> expected{};
    unsigned int len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), raw.data(), 34, reinterpret_cast<const uint8_t*>(context.data()),
                   context.size(), expected.data(), &len),
              nullptr);
    ASSERT_EQ(len, 32u);
    const std::vector<uint8_t> key = pair.DeriveSymmetricKey(context);
    EXPECT_EQ(ToHex(key), ToHex(expected)) << context;
  }
}

// ---- lifespans ----

TEST(LifespanTest, CoversFromOneSecondBeforeStartUpToButExcludingEnd) {
  const int64_t start = 1'700'000'000 * kSecond;
  const int64_t end = start + 3600 * kSecond;
  const Lifespan span(start, end);
  struct Case {
    int64_t t;
    bool covered;
  };
  const Case cases[] = {
      {start - kSecond, false},
      {start - kSecond + 1, true},
      {start, true},
      {end - 1, true},
      {end, false},
      {end + kSecond, false},
  };
  for (const Case& c : cases) EXPECT_EQ(span.Covers(c.t), c.covered) << c.t - start;

  ManualClock clock;
  clock.Set(end - 1);
  EXPECT_TRUE(span.CoversNow(&clock));
  EXPECT_FALSE(span.Expired(&clock));
  clock.Set(end);
  EXPECT_FALSE(span.CoversNow(&clock));
  EXPECT_TRUE(span.Expired(&clock));
  clock.Set(start - kSecond);
  EXPECT_FALSE(span.CoversNow(&clock));
  EXPECT_FALSE(span.Expired(&clock));
}

TEST(LifespanTest, StartsNearTheSmallestTimeDoNotOverflow) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(Lifespan(min, 0).Covers(min));
  EXPECT_TRUE(Lifespan(min + 5, 0).Covers(min));
  EXPECT_FALSE(Lifespan(min, min).Covers(min));
}

TEST(LifespanTest, ReadsBothMessageFormsAndPrintsLocalTimes) {
  client::Lifespan c;
  c.set_start(11 * kSecond);
  c.set_end(22 * kSecond);
  const Lifespan from_client(c);
  EXPECT_EQ(from_client.start, 11 * kSecond);
  EXPECT_EQ(from_client.end, 22 * kSecond);

  raradiver::v1::Lifespan r;
  r.mutable_start()->set_time(-5);
  r.mutable_end()->set_time(99);
  const Lifespan from_server(r);
  EXPECT_EQ(from_server.start, -5);
  EXPECT_EQ(from_server.end, 99);

  const Lifespan unset{raradiver::v1::Lifespan()};
  EXPECT_EQ(unset.start, 0);
  EXPECT_EQ(unset.end, 0);
  EXPECT_FALSE(unset.Covers(1));

  EXPECT_EQ(from_client.printf(),
            "[start: " + fmtTime(11 * kSecond) + " end: " + fmtTime(22 * kSecond) + "]");
}

class LifespanKeyTest : public ::testing::Test {
 protected:
  const int64_t start = 1'700'000'000 * kSecond;
  const int64_t end = start + 60 * kSecond;
  ManualClock clock;
  SigningKeyPair pair = SigningKeyPair::KeyGen();
  SigningKeyVerifyingOnlyWithLifespan key{pair.PublicKey(), Lifespan(start, end), &clock};
  std::array<uint8_t, 32> hash = Pattern32(1);
  signing::DetachedSig sig = pair.Sign(kContext, hash);
};

TEST_F(LifespanKeyTest, VerifiesInsideTheLifespan) {
  clock.Set(start);
  EXPECT_NO_THROW(key.Verify(kContext, hash, sig));
  EXPECT_NO_THROW(key.Verify(kContext, hash, sig, end - 1));
  // Through the base class the lifespan still applies.
  const SigningKeyVerifyingOnly& base = key;
  EXPECT_NO_THROW(base.Verify(kContext, hash, sig));
  clock.Set(end);
  EXPECT_THROW(base.Verify(kContext, hash, sig), ClientException);
}

TEST_F(LifespanKeyTest, RefusesAValidSignatureOutsideTheLifespan) {
  clock.Set(end);
  try {
    key.Verify(kContext, hash, sig);
    ADD_FAILURE() << "verified after the end";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.get_error_code(), 3001);
    EXPECT_EQ(e.get_ext_code(), 0);
    EXPECT_EQ(e.get_error_msg(), "Verify: key is not valid at this time point");
  }

  const int64_t t = start - kSecond;
  clock.Set(start);  // the given time counts, not the clock's
  try {
    key.Verify(kContext, hash, sig, t);
    ADD_FAILURE() << "verified before the start";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.get_error_code(), 3001);
    EXPECT_EQ(e.get_ext_code(), 0);
    EXPECT_EQ(e.get_error_msg(), "Verify: key is not valid at the given time point: " + fmtTime(t));
  }
}

TEST_F(LifespanKeyTest, InsideTheLifespanABadSignatureIsStillRefused) {
  clock.Set(start);
  signing::DetachedSig bad = sig;
  bad[5] ^= 0x40;
  EXPECT_THROW(key.Verify(kContext, hash, bad), CryptoException);
  EXPECT_THROW(key.Verify(kContext, hash, bad, start), CryptoException);
}

TEST_F(LifespanKeyTest, CopiesKeepTheLifespanAndTheKey) {
  const SigningKeyVerifyingOnlyWithLifespan copy = key;
  EXPECT_EQ(copy.GetLifespan().start, start);
  EXPECT_EQ(copy.GetLifespan().end, end);
  EXPECT_TRUE(copy.PublicKey() == pair.PublicKey());
  EXPECT_EQ(copy.PublicKeyHex(), pair.PublicKeyHex());
  clock.Set(end);
  EXPECT_THROW(copy.Verify(kContext, hash, sig), ClientException);
}

}  // namespace
}  // namespace jexobase
