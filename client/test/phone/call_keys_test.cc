/*
 * Pins the derived call key and the caller security code to fixed outputs for fixed inputs, then
 * changes one input at a time to show that it counts. Both sides of a call must compute the same
 * values, so a failed comparison here means a peer with the former derivation no longer agrees.
 */
#include "phone/call_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.h"

namespace jexobase::phone {
namespace {

// The first two bytes are overwritten with version and type after the fill, so keys of different
// fills differ in the remaining bytes alone.
jexobox::encryption::asymmetric::PublicKey X25519Key(uint8_t fill) {
  jexobox::encryption::asymmetric::PublicKey key{};
  key.fill(fill);
  key[0] = jexobox::kKeyVersion;
  key[1] = jexobox::kX25519PublicKeyType;
  return key;
}

TEST(CallKeysTest, DeriveKeyIsHkdfSaltedWithTheParticipantsCallKeyContext) {
  const jexobox::encryption::symmetric::SecretKey zeros{};
  const std::string key = deriveKey(zeros, UserID("ab"), "cd", "ef");
  EXPECT_EQ(hexEncodeUnchecked(key),
            "15fa3effa35deccd4840cb9a3ac444e83c74902a88392c52fd793af796af643c");
}

TEST(CallKeysTest, DeriveKeyDiffersPerParticipantAndSession) {
  const jexobox::encryption::symmetric::SecretKey zeros{};
  const std::string base = deriveKey(zeros, UserID("ab"), "cd", "ef");
  EXPECT_NE(deriveKey(zeros, UserID("ab"), "cd", "eg"), base);
  EXPECT_NE(deriveKey(zeros, UserID("ab"), "ce", "ef"), base);
  EXPECT_NE(deriveKey(zeros, UserID("ac"), "cd", "ef"), base);
  jexobox::encryption::symmetric::SecretKey other{};
  // Changes a single bit in the last byte, so a derivation that read just part of the secret would
  // fail here.
  other[31] = 1;
  EXPECT_NE(deriveKey(other, UserID("ab"), "cd", "ef"), base);
}

TEST(CallKeysTest, CallerSecurityCodeOfTheCallersAndTheCalleesKeys) {
  const std::string code = callerSecurityCode(X25519Key(0xAA), X25519Key(0xBB), "s1");
  EXPECT_EQ(code, "2357013225141298028982960104097034060314");
  // The order of the two keys is part of the code: each side puts the
  // caller's first.
  EXPECT_NE(callerSecurityCode(X25519Key(0xBB), X25519Key(0xAA), "s1"), code);
  EXPECT_NE(callerSecurityCode(X25519Key(0xAA), X25519Key(0xBB), "s2"), code);
}

}  // namespace
}  // namespace jexobase::phone
