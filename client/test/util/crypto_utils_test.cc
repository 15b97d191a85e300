#include "util/crypto_utils.h"

#include <gtest/gtest.h>

#include <gsl/narrow>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/hex.h"
#include "support/internal_error_matchers.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/symmetric.h"

namespace jexobase::crypto_utils {
namespace {

using jexobox::CryptoException;
using jexobox::encryption::asymmetric::PublicKey;

TEST(CryptoUtilsTest, RandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_TRUE(MakeRandomBytes(0).empty());
  EXPECT_TRUE(MakeRandomByteStr(0).empty());
  const std::string a = MakeRandomByteStr(32);
  const std::string b = MakeRandomByteStr(32);
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
  const auto v = MakeRandomBytes(32);
  ASSERT_EQ(v.size(), 32u);
  EXPECT_NE(v, MakeRandomBytes(32));
}

// A count that the random source cannot take is refused before a buffer of
// that size is made.
TEST(CryptoUtilsTest, RandomCountBeyondInt32IsANarrowingError) {
  const size_t too_many = size_t{1} << 31;
  EXPECT_THROW(MakeRandomBytes(too_many), gsl::narrowing_error);
  EXPECT_THROW(MakeRandomByteStr(too_many), gsl::narrowing_error);
}

TEST(CryptoUtilsTest, Sha256OfByteStrings) {
  // FIPS 180-2 examples: the empty message and "abc".
  EXPECT_EQ(hexEncodeUnchecked(SHA256Str("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncodeUnchecked(SHA256Str("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Every byte counts, a zero byte included.
  EXPECT_NE(SHA256Str(std::string("a\0b", 3)), SHA256Str("a"));
  EXPECT_EQ(SHA256Str(std::string("a\0b", 3)).size(), 32u);
}

TEST(CryptoUtilsTest, ConstantEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "", true},
      {"", "a", false},
      {"xbc", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantEqual(c.a, c.b), c.equal)
        << hexEncodeUnchecked(c.a) << " vs " << hexEncodeUnchecked(c.b);
  }
}

class BoxSharedKeyTest : public ::testing::Test {
 protected:
  Curve25519KeyPair alice_ = Curve25519KeyPair::KeyGen();
  Curve25519KeyPair bob_ = Curve25519KeyPair::KeyGen();
  const std::string context_ = "Test-Context-BoxSharedKey";
  const std::array<uint8_t, 32> binding_ = [] {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
};

TEST_F(BoxSharedKeyTest, PeerOpensWithSenderPublicKey) {
  for (const std::string& secret :
       {std::string(), std::string("k"), std::string("\0\x01\xff secret\0", 11),
        std::string(32, '\x5a')}) {
    const std::string boxed = BoxSharedKey(&alice_, bob_.PublicKey(), context_, secret, binding_);
    EXPECT_EQ(boxed.size(), secret.size() + 40);
    // A short secret may turn up in random ciphertext by chance; a long one
    // showing through would mean it was not encrypted.
    if (secret.size() >= 8) {
      EXPECT_EQ(boxed.find(secret), std::string::npos);
    }
    EXPECT_EQ(UnboxSharedKey(alice_.PublicKey(), bob_, context_, boxed, binding_), secret);
    // The sender can open its own box too: both ends derive the same key.
    EXPECT_EQ(UnboxSharedKey(bob_.PublicKey(), alice_, context_, boxed, binding_), secret);
  }
}

// The X25519 shared key is the symmetric key itself, with no derivation step
// between, so the toolkit's decryption opens the box under it directly.
TEST_F(BoxSharedKeyTest, SharedKeyIsUsedDirectly) {
  const std::string secret = "per-message key";
  const std::string boxed = BoxSharedKey(&alice_, bob_.PublicKey(), context_, secret, binding_);
  const auto opened = jexobox::encryption::symmetric::decrypt(
      bob_.DiffieHellmanExchange(alice_.PublicKey()), context_, binding_,
      std::vector<uint8_t>(boxed.begin(), boxed.end()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);
}

TEST_F(BoxSharedKeyTest, OpensOnlyWithTheSameKeysContextAndBinding) {
  const std::string boxed = BoxSharedKey(&alice_, bob_.PublicKey(), context_, "secret", binding_);
  auto other_binding = binding_;
  other_binding[31] ^= 1;
  std::string altered = boxed;
  altered.back() = static_cast<char>(altered.back() ^ 1);
  std::string altered_header = boxed;
  altered_header[0] = static_cast<char>(altered_header[0] ^ 1);
  const Curve25519KeyPair carol = Curve25519KeyPair::KeyGen();

  struct Case {
    const char* what;
    PublicKey theirs;
    const Curve25519KeyPair* mine;
    std::string context;
    std::string ciphertext;
    std::array<uint8_t, 32> binding;
  };
  const std::vector<Case> cases = {
      {"other context", alice_.PublicKey(), &bob_, context_ + "x", boxed, binding_},
      {"empty context", alice_.PublicKey(), &bob_, "", boxed, binding_},
      {"other binding", alice_.PublicKey(), &bob_, context_, boxed, other_binding},
      {"other sender", carol.PublicKey(), &bob_, context_, boxed, binding_},
      {"other recipient", alice_.PublicKey(), &carol, context_, boxed, binding_},
      {"altered ciphertext", alice_.PublicKey(), &bob_, context_, altered, binding_},
      {"altered header", alice_.PublicKey(), &bob_, context_, altered_header, binding_},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(UnboxSharedKey(c.theirs, *c.mine, c.context, c.ciphertext, c.binding),
                 CryptoException)
        << c.what;
  }
}

TEST_F(BoxSharedKeyTest, CiphertextShorterThanTheHeaderIsRefused) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{39}}) {
    try {
      UnboxSharedKey(alice_.PublicKey(), bob_, context_, std::string(n, '\0'), binding_);
      ADD_FAILURE() << n << " bytes opened";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), 19) << n;
    }
  }
}

TEST_F(BoxSharedKeyTest, RefusesMissingPairAndMalformedPeerKey) {
  EXPECT_THAT(
      [&] { BoxSharedKey(nullptr, bob_.PublicKey(), context_, "secret", binding_); },
      testing_util::ThrowsInternalError<ClientException>(1, 0, "BoxSharedKey: no key pair given"));
  // An Ed25519-typed key (type byte 1) is not an X25519 peer.
  PublicKey wrong_type = bob_.PublicKey();
  wrong_type[1] = 1;
  EXPECT_THROW(BoxSharedKey(&alice_, wrong_type, context_, "secret", binding_), CryptoException);
}

}  // namespace
}  // namespace jexobase::crypto_utils
