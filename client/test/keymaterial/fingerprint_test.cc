// Chain-tail fingerprints: the canonical material hashed with OpenSSL from
// hand-written CBOR, the text layout, and the refusals of bad tail sets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "keymaterial/fingerprint_encode.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using testing_util::ThrowsInternalError;

// FPUserSigchainTails takes no label, yet must give the same fingerprint as a direct call with
// this one, so the two have to stay identical.
const std::string kUserLabel = "Jexobase-2-ClientOnly-Hash-UserFingerprint";

// The length of the bytes is not checked here, which lets tests pass an empty tail or a one-letter
// one where only the chain type matters.
raradiver::v1::LinkHash Hash(const std::string& bytes) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(bytes);
  return hash;
}

// 36 upper-case digits of the first 18 digest bytes, a space every four.
std::string Format(const std::string& digest) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Two bytes make one group of four digits, so the space goes before each even index except 0: 3b
  // 73 5c 65 becomes "3B73 5C65".
  for (size_t i = 0; i < 18; ++i) {
    if (i != 0 && i % 2 == 0) out += ' ';
    // Plain char may be signed. Without the cast a byte of 0x80 or more could become a negative
    // index into kDigits.
    const auto byte = static_cast<unsigned char>(digest[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::string Sha256(const std::string& bytes) {
  // The string is sized to the digest length first, because SHA256 writes straight into its
  // buffer.
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

TEST(FingerprintEncodeTest, HashesTheDeterministicCborOfLabelAndTails) {
  const std::string user_tail(32, '\x01');
  // {1: label, 2: [{1: 1, 2: h(32)}, {1: 3}]}: the account tail is empty, so
  // its element has no key 2.
  std::string cbor = "\xa2\x01\x78";
  // CBOR's 0x78 announces a text whose length follows in one byte, for lengths from 24 to 255. The
  // label has 42 characters; one shorter than 24 would need another header.
  cbor += static_cast<char>(kUserLabel.size());
  cbor += kUserLabel;
  // Key 2 holds an array of two (82). Its first element is a map of two pairs (a2): 1 maps to
  // chain type 1, and 2 maps to a byte string of 32 bytes (58 20).
  cbor += "\x02\x82\xa2\x01\x01\x02\x58\x20" + user_tail;
  // The second element is a map of one pair (a1), chain type 3 alone. An empty tail is left out,
  // not written as an empty byte string.
  cbor += "\xa1\x01\x03";
  const std::string expected = Format(Sha256(cbor));

  // This call lists the user chain first and the next one the account chain first. Both must match
  // the same bytes, so the encoding order cannot depend on how the caller lists the tails.
  EXPECT_EQ(fingerprint_encode(
                kUserLabel, {{ChainType::USER, Hash(user_tail)}, {ChainType::ACCOUNT, Hash("")}}),
            expected);
  EXPECT_EQ(
      FPUserSigchainTails({{ChainType::ACCOUNT, Hash("")}, {ChainType::USER, Hash(user_tail)}})
          .GetFingerprint(),
      expected);
}

TEST(FingerprintEncodeTest, LayoutIsNineGroupsOfFourUpperCaseDigits) {
  const std::string fp = FPUserSigchainTails({{ChainType::USER, Hash(std::string(32, '\x7e'))},
                                              {ChainType::ACCOUNT, Hash(std::string(32, '\x10'))}})
                             .GetFingerprint();
  // 36 digits and the 8 spaces between nine groups make 44 characters. The spaces sit at 4, 9 and
  // so on up to 39, which is where i % 5 is 4.
  ASSERT_EQ(fp.size(), 44u);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(fp[i], ' ') << i;
    } else {
      EXPECT_TRUE(std::isdigit(fp[i]) || (fp[i] >= 'A' && fp[i] <= 'F')) << i << ": " << fp;
    }
  }
}

TEST(FingerprintEncodeTest, EveryTailByteAndTheLabelCount) {
  const SigchainTails base = {{ChainType::USER, Hash(std::string(32, '\x01'))},
                              {ChainType::ACCOUNT, Hash(std::string(32, '\x02'))}};
  const std::string fp = fingerprint_encode(kUserLabel, base);
  for (const ChainType type : {ChainType::USER, ChainType::ACCOUNT}) {
    // The first and the last byte are tried, so an encoder that dropped either end of a tail would
    // be caught. Flipping one bit is the smallest change possible.
    for (size_t byte : {0, 31}) {
      SigchainTails changed = base;
      std::string bytes = changed[type].hash();
      bytes[byte] ^= 1;
      changed[type] = Hash(bytes);
      EXPECT_NE(fingerprint_encode(kUserLabel, changed), fp);
    }
  }
  // The same tails under another label must differ, so a user fingerprint cannot pass for a group
  // one.
  EXPECT_NE(fingerprint_encode("Jexobase-2-ClientOnly-Hash-GroupFingerprint", base), fp);
}

TEST(FingerprintEncodeTest, EmptyInputsAreRefusedMapFirst) {
  // Both arguments are empty and the map is the one reported, which fixes the order of the checks.
  // The next case fills the map so that the empty label is reached.
  EXPECT_THAT(
      [] { fingerprint_encode("", {}); },
      ThrowsInternalError<ClientException>(1, 162, "fingerprint_encode: Empty hash map passed"));
  EXPECT_THAT(
      [] {
        fingerprint_encode("", {{ChainType::USER, Hash("x")}});
      },
      ThrowsInternalError<ClientException>(1, 162, "fingerprint_encode: Empty ctx_str passed"));
  // The base class built without tails answers with an empty string instead of running into the
  // empty-map refusal.
  EXPECT_EQ(FPSigchainTails().GetFingerprint(), "");
}

// Known answers computed from the CBOR written out by hand as above.
TEST(FingerprintEncodeTest, KnownUserFingerprint) {
  // The literal does not pass through Format or Sha256 above, so a mistake shared by those helpers
  // and the library would still show here.
  EXPECT_EQ(FPUserSigchainTails({{ChainType::USER, Hash(std::string(32, '\x11'))},
                                 {ChainType::ACCOUNT, Hash(std::string(32, '\x22'))}})
                .GetFingerprint(),
            "3B73 5C65 70B4 180E 9145 CDFA A0F3 BB43 2D2F");
}

TEST(FingerprintEncodeTest, KnownGroupFingerprintInEveryInsertionOrder) {
  // std::next_permutation stops on reaching the sorted order again, so this list must start in
  // ascending ChainType order for the loop to visit all six orders.
  std::vector<std::pair<ChainType, std::string>> tails = {
      {ChainType::ACCOUNT, std::string(32, '\x22')},
      {ChainType::GROUP, std::string(32, '\x11')},
      {ChainType::GROUPKEYS, std::string(32, '\x33')}};
  do {
    // The map is rebuilt on each pass because it is moved into the fingerprint object.
    SigchainTails map;
    for (const auto& tail : tails) map.emplace(tail.first, Hash(tail.second));
    EXPECT_EQ(FPGroupSigchainTails(std::move(map)).GetFingerprint(),
              "5DA9 28D7 9DE7 B583 5853 7911 BE70 C725 F2D0");
  } while (std::next_permutation(tails.begin(), tails.end()));
}

TEST(FPUserSigchainTailsTest, RequiresExactlyUserAndAccount) {
  EXPECT_THAT(
      [] {
        FPUserSigchainTails({{ChainType::USER, Hash("u")}});
      },
      ThrowsInternalError<ClientException>(1, 163,
                                           "FPSigchainTails: expected chain types size mismatch"));
  // Two entries satisfy the size check, so this case reaches the search for each expected chain.
  EXPECT_THAT(
      [] {
        FPUserSigchainTails({{ChainType::USER, Hash("u")}, {ChainType::EMAIL, Hash("e")}});
      },
      ThrowsInternalError<ClientException>(
          1, 163, "FPSigchainTails: expected chain types: ACCOUNT not passed"));
}

TEST(FPUserSigchainTailsTest, TakesTheTailsOver) {
  SigchainTails tails = {{ChainType::USER, Hash("u")}, {ChainType::ACCOUNT, Hash("a")}};
  // The constructor must really empty the caller's map; merely accepting an rvalue would leave the
  // tails in place and fail the next check.
  const FPUserSigchainTails fp(std::move(tails));
  EXPECT_TRUE(tails.empty());
  // Copying into the base type drops the derived part, and the fingerprint must survive that.
  const FPSigchainTails copy = fp;
  EXPECT_EQ(copy.GetFingerprint(), fp.GetFingerprint());
}

TEST(FPGroupSigchainTailsTest, RequiresExactlyGroupAccountAndGroupKeys) {
  EXPECT_THAT(
      [] {
        FPGroupSigchainTails({{ChainType::GROUP, Hash("g")}, {ChainType::ACCOUNT, Hash("a")}});
      },
      ThrowsInternalError<ClientException>(1, 163,
                                           "FPSigchainTails: expected chain types size mismatch"));
  // The first expected chain missing is named, in the order group, account,
  // group keys.
  EXPECT_THAT(
      [] {
        FPGroupSigchainTails({{ChainType::USER, Hash("u")},
                              {ChainType::ACCOUNT, Hash("a")},
                              {ChainType::EMAIL, Hash("e")}});
      },
      ThrowsInternalError<ClientException>(
          1, 163, "FPSigchainTails: expected chain types: GROUP not passed"));
  // Group and account are present and the count is right, so the search gets as far as the third
  // expected chain.
  EXPECT_THAT(
      [] {
        FPGroupSigchainTails({{ChainType::GROUP, Hash("g")},
                              {ChainType::ACCOUNT, Hash("a")},
                              {ChainType::GROUP_DIR, Hash("d")}});
      },
      ThrowsInternalError<ClientException>(
          1, 163, "FPSigchainTails: expected chain types: GROUPKEYS not passed"));
}

// Asking for a chain that is not held throws and names the chain, rather than returning an empty
// hash that could be taken for an empty tail.
TEST(FPSigchainTailsTest, GetHashOfAChainNotHeld) {
  const FPUserSigchainTails tails({{ChainType::USER, Hash("u")}, {ChainType::ACCOUNT, Hash("a")}});
  EXPECT_EQ(tails.GetHash(ChainType::ACCOUNT).hash(), "a");
  EXPECT_THAT([&] { tails.GetHash(ChainType::GROUP); },
              ThrowsInternalError<ClientException>(
                  1, 163, "GetHash: Cannot find hash for chain_type=GROUP"));
}

}  // namespace
}  // namespace jexobase
