/*
 * Checks sealMeetingSeed and openMeetingSeed against a separate reference implementation as well
 * as against each other, so an error the two share would still show. The fixture makes three fresh
 * key pairs. Seal boxes from leader to follower under meta, and Shared derives the secret the
 * reference works with from one side's raw secret and the other side's public key. Inputs that
 * must be refused go through both openers.
 */
#include "meeting/meeting_seed_box.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/reference_meeting_seed_box.h"

namespace jexobase {
namespace {

using Bytes = std::vector<uint8_t>;
using jexobox::encryption::asymmetric::PublicKey;
using testing::ReferenceOpenMeetingSeed;
using testing::ReferenceSealMeetingSeed;
using testing::ReferenceSharedSecret;

// An X25519 pair whose raw secret the test knows, also as the library's pair.
struct KnownPair {
  std::array<uint8_t, 32> secret{};
  PublicKey public_key{};

  Curve25519KeyPair AsLibraryPair() const {
    jexobox::encryption::asymmetric::KeyPair pair{};
    // The pair starts with the bytes 1 and 4, the secret fills bytes 2 to 33, and the public key
    // follows from 34, still carrying its own leading 1 and 3.
    pair[0] = 1;
    pair[1] = 4;
    std::copy(secret.begin(), secret.end(), pair.begin() + 2);
    std::copy(public_key.begin(), public_key.end(), pair.begin() + 34);
    return Curve25519KeyPair(pair);
  }
};

KnownPair NewPair() {
  KnownPair pair;
  pair.public_key[0] = 1;
  pair.public_key[1] = 3;
  // Must precede key generation. It returns 1 when the library is already set up, so calling it
  // for each pair is fine; only a negative result is a failure.
  EXPECT_GE(sodium_init(), 0);
  crypto_box_keypair(pair.public_key.data() + 2, pair.secret.data());
  return pair;
}

std::array<uint8_t, 32> Hash32(uint8_t fill) {
  std::array<uint8_t, 32> hash;
  hash.fill(fill);
  return hash;
}

class MeetingSeedBoxTest : public ::testing::Test {
 protected:
  Bytes Seal(const Bytes& message) {
    return sealMeetingSeed(leader.AsLibraryPair(), follower.public_key, meta, message);
  }
  // Both ends must arrive at the same secret: a box sealed with Shared(leader, follower) is opened
  // with the follower's secret and the leader's public key.
  testing::SharedSecret Shared(const KnownPair& own, const KnownPair& peer) {
    return ReferenceSharedSecret(own.secret, peer.public_key);
  }

  KnownPair leader = NewPair();
  KnownPair follower = NewPair();
  KnownPair stranger = NewPair();
  const std::array<uint8_t, 32> meta = Hash32(0x4d);
  const Bytes plaintext = Bytes{0x0a, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
};

TEST_F(MeetingSeedBoxTest, IsFortyBytesLongerAndOpensOnTheRecipientsSide) {
  for (const Bytes& message : {Bytes{}, plaintext, Bytes(300, 0x5c)}) {
    const Bytes box = Seal(message);
    // The empty message gives a box of exactly 40 bytes, the 300-byte one a box of 340.
    EXPECT_EQ(box.size(), message.size() + 40);
    EXPECT_EQ(ReferenceOpenMeetingSeed(Shared(follower, leader), meta, box), message);
    EXPECT_EQ(openMeetingSeed(follower.AsLibraryPair(), leader.public_key, meta, box), message);
  }
}

TEST_F(MeetingSeedBoxTest, OpensWhatAnIndependentSealerMade) {
  const Bytes box = ReferenceSealMeetingSeed(Shared(leader, follower), meta, plaintext);
  EXPECT_EQ(openMeetingSeed(follower.AsLibraryPair(), leader.public_key, meta, box), plaintext);
}

TEST_F(MeetingSeedBoxTest, EachBoxHasAFreshNonce) {
  const Bytes first = Seal(plaintext);
  const Bytes second = Seal(plaintext);
  EXPECT_FALSE(std::equal(first.begin() + 16, first.begin() + 40, second.begin() + 16));
}

TEST_F(MeetingSeedBoxTest, RefusesAnotherSenderAnotherBindingAndAnyChangedByte) {
  const Bytes box = Seal(plaintext);
  const auto refused = [&](const KnownPair& own, const KnownPair& peer,
                           const std::array<uint8_t, 32>& meta_hash, const Bytes& bytes) {
    // The reference signals refusal with a false result, the library by throwing.
    EXPECT_FALSE(ReferenceOpenMeetingSeed(Shared(own, peer), meta_hash, bytes));
    EXPECT_ANY_THROW(openMeetingSeed(own.AsLibraryPair(), peer.public_key, meta_hash, bytes));
  };
  // Boxed by someone other than the leader the follower knows.
  refused(follower, stranger, meta, box);
  refused(follower, leader, meta,
          sealMeetingSeed(stranger.AsLibraryPair(), follower.public_key, meta, plaintext));
  // Meant for another recipient, or bound to another meeting or pair.
  refused(stranger, leader, meta, box);
  refused(follower, leader, Hash32(0x4e), box);
  // These are the first byte, both ends of the nonce and the last byte: the 17-byte plaintext
  // makes a 57-byte box, so the last index is 56.
  for (const size_t at : {size_t{0}, size_t{16}, size_t{39}, box.size() - 1}) {
    Bytes changed = box;
    changed[at] ^= 0x01;
    refused(follower, leader, meta, changed);
  }
  // One byte less than the box of an empty message, so no valid box is this short.
  refused(follower, leader, meta, Bytes(box.begin(), box.begin() + 39));
}

}  // namespace
}  // namespace jexobase
