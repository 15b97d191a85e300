/*
 * Exercises the phone media encryption object through real packets: tests give it keys with Init,
 * seal with SealMediaPacket, and then open, damage or take apart the bytes. A packet is a four
 * byte big-endian plaintext length, an IV length of 12, the IV, an AAD length of 4, the AAD, the
 * ciphertext and a 16 byte GCM tag. The IV begins with a counter kept by the sealing object, so
 * the number of earlier seals on an object matters to the tests that read it. Keys are
 * directional, so two objects can talk only when one's encrypt key is the other's decrypt key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/create_jexo_phone_crypto.h"
#include "phone/crypto.h"
#include "support/engine_gcm_cipher.h"
#include "support/phone_media_packets.h"
#include "support/raw_gcm_seal.h"

namespace jexobase::phone {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::OpenMediaPacket;
using testing::SealMediaPacket;

// 4 + 1 + 12 + 1 + 4 = 22, so the first ciphertext byte is at index 22.
constexpr std::size_t kHeaderBytes = 22;  // length, IV length, IV, AAD length, AAD

// Init takes keys of exactly 32 bytes, the AES-256 key size. Different fill characters give
// different keys.
std::string Key(char fill) { return std::string(32, fill); }

// Bytes run 7, 20, 33 and so on, wrapping modulo 256: index 20 gives 267, stored as 11.
// Neighbouring bytes differ, so shifted or swapped output shows up in a comparison.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(7 + i * 13);
  return b;
}

uint32_t BigEndian32(uint8_t const* p) {
  // The bytes are widened to uint32_t before shifting; a plain uint8_t would promote to int, and a
  // top byte of 0x80 or more shifted by 24 would not fit in it.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The two sides of one call: each encrypts under the key the other
// decrypts with.
struct CallPair {
  Crypto alice;
  Crypto bob;

  CallPair() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(alice.Init(Key('a'), Key('b'), "alice"));
    EXPECT_TRUE(bob.Init(Key('b'), Key('a'), "bob"));
  }
};

TEST(PhoneCryptoTest, PacketIsTheE2eePackageWithGenerationOne) {
  // 0 covers a packet that is only header and tag; 1200 needs two of the four length bytes.
  for (std::size_t n : {0u, 1u, 160u, 1200u}) {
    SCOPED_TRACE(n);
    Crypto crypto;
    ASSERT_TRUE(crypto.Init(Key('k'), Key('d'), "me"));
    const Bytes plaintext = Pattern(n);
    const Bytes packet = SealMediaPacket(crypto, plaintext);
    // 22 header bytes plus a 16 byte tag make 38. This stops the test on a mismatch, before the IV
    // is copied out by fixed offsets below.
    ASSERT_EQ(packet.size(), n + 38);
    uint64_t estimate = 0;
    EXPECT_TRUE(crypto.CiphertextSizeEstimate(&estimate, n));
    // The estimate before sealing is an upper bound, 16 bytes above the real packet size: for 160
    // bytes of plaintext it is 214, while the packet has 198.
    EXPECT_EQ(estimate, n + 54);
    EXPECT_TRUE(crypto.PlaintextSizeEstimate(&estimate, packet.data(), packet.size()));
    EXPECT_EQ(estimate, n);

    // Rebuilt from the layout with OpenSSL alone, under the packet's IV.
    std::array<uint8_t, 12> iv{};
    // The IV follows the four length bytes and the IV length byte, so it fills indexes 5 to 16.
    std::copy_n(packet.begin() + 5, 12, iv.begin());
    std::array<uint8_t, 32> key{};
    key.fill('k');
    // For n = 1200, which is 0x04B0, this gives 0, 0, 4, 0xB0 and then the IV length 12.
    Bytes expected = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 12};
    expected.insert(expected.end(), iv.begin(), iv.end());
    const Bytes aad = {0, 0, 0, 1};
    expected.push_back(4);
    expected.insert(expected.end(), aad.begin(), aad.end());
    // The result must hold the ciphertext followed by the tag, n + 16 bytes, for the comparison
    // below to match.
    const Bytes sealed = testing_util::RawGcmSeal(key, iv, aad, plaintext);
    expected.insert(expected.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(packet, expected);
  }
}

TEST(PhoneCryptoTest, CounterStartsAtOneAndIsConsecutiveBehindFixedBytes) {
  Crypto crypto;
  ASSERT_TRUE(crypto.Init(Key('k'), Key('d'), "me"));
  const Bytes first = SealMediaPacket(crypto, Pattern(10));
  EXPECT_EQ(BigEndian32(first.data() + 5), 1u);
  for (uint32_t expected = 2; expected <= 5; ++expected) {
    const Bytes next = SealMediaPacket(crypto, Pattern(10));
    EXPECT_EQ(BigEndian32(next.data() + 5), expected);
    // Indexes 9 to 16 are the eight IV bytes behind the counter. They stay the same within one
    // object, so the counter alone keeps its IVs distinct, which GCM needs under a single key.
    EXPECT_TRUE(std::equal(first.begin() + 9, first.begin() + 17, next.begin() + 9));
  }

  // The sequence belongs to the object: a new one starts again at 1.
  Crypto fresh;
  ASSERT_TRUE(fresh.Init(Key('k'), Key('d'), "me"));
  EXPECT_EQ(BigEndian32(SealMediaPacket(fresh, Pattern(10)).data() + 5), 1u);
}

TEST(PhoneCryptoTest, SwappedKeysDecryptEachOthersPackets) {
  CallPair call;
  const Bytes plaintext = Pattern(300);
  Bytes opened;
  ASSERT_TRUE(OpenMediaPacket(call.bob, SealMediaPacket(call.alice, plaintext), &opened));
  EXPECT_EQ(opened, plaintext);
  ASSERT_TRUE(OpenMediaPacket(call.alice, SealMediaPacket(call.bob, plaintext), &opened));
  EXPECT_EQ(opened, plaintext);
  // An object's own packets are under the other key.
  EXPECT_FALSE(OpenMediaPacket(call.alice, SealMediaPacket(call.alice, plaintext)));
}

TEST(PhoneCryptoTest, DamagedPacketsDoNotDecrypt) {
  CallPair call;
  const Bytes good = SealMediaPacket(call.alice, Pattern(100));
  ASSERT_TRUE(OpenMediaPacket(call.bob, good));

  std::vector<std::pair<std::string, Bytes>> damaged;
  // The flips hit, in order, the plaintext length, the IV's counter, the AAD, the ciphertext and
  // the last tag byte. The good packet has 138 bytes, so the last two are indexes 72 and 137.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{6}, std::size_t{20}, kHeaderBytes + 50, good.size() - 1}) {
    Bytes flipped = good;
    flipped[at] ^= 0x01;
    damaged.emplace_back("flipped byte " + std::to_string(at), flipped);
  }
  damaged.emplace_back("truncated tag", Bytes(good.begin(), good.end() - 1));
  Bytes trailing = good;
  trailing.push_back(0);
  damaged.emplace_back("trailing byte", trailing);
  // Up to 4 bytes the IV length is missing; with 5 it is present but announces 12 bytes that do
  // not follow.
  for (std::size_t n = 0; n <= 5; ++n)
    damaged.emplace_back("prefix", Bytes(good.begin(), good.begin() + n));

  for (auto const& [what, packet] : damaged) {
    SCOPED_TRACE(what + " of " + std::to_string(packet.size()) + " bytes");
    Bytes out(good.size());
    uint64_t size = 0;
    // Decrypt is called directly, so the refusal seen is its own and not that of the helper.
    EXPECT_FALSE(call.bob.Decrypt(out.data(), &size, packet.data(), packet.size()));
  }
}

TEST(PhoneCryptoTest, PlaintextSizeEstimateRefusesPacketsTooShortForTheirHeaders) {
  Crypto crypto;
  // 77 is a marker: refused calls must leave it untouched, which is checked after the loop and the
  // oversized length.
  uint64_t estimate = 77;
  const Bytes header = {0, 0, 0, 0, 12};
  // At most 4 bytes are passed, so the IV length byte is never within the given size.
  for (std::size_t n = 0; n <= 4; ++n) {
    EXPECT_FALSE(crypto.PlaintextSizeEstimate(&estimate, header.data(), n)) << n;
  }
  // Length bytes that announce more than the packet holds.
  Bytes extreme(40, 0xFF);
  EXPECT_FALSE(crypto.PlaintextSizeEstimate(&estimate, extreme.data(), extreme.size()));
  EXPECT_EQ(estimate, 77u);
  EXPECT_FALSE(crypto.PlaintextSizeEstimate(nullptr, extreme.data(), extreme.size()));
}

TEST(PhoneCryptoTest, NothingWorksBeforeInitAndNothingIsWritten) {
  Crypto crypto;
  Bytes out(100, 0xEE);
  uint64_t size = 99;
  const Bytes plaintext = Pattern(10);
  EXPECT_FALSE(crypto.Encrypt(out.data(), &size, plaintext.data(), plaintext.size()));
  // A properly sealed packet is used, so that the missing keys are the reason for the refusal and
  // not a malformed input.
  CallPair call;
  const Bytes packet = SealMediaPacket(call.alice, plaintext);
  EXPECT_FALSE(crypto.Decrypt(out.data(), &size, packet.data(), packet.size()));
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(out, Bytes(100, 0xEE));
}

TEST(PhoneCryptoTest, InitRefusesKeysOfWrongLengthKeepingWhatWasStoredBefore) {
  // 31 and 33 lie one either side of the required 32, so both a shorter and a longer key must be
  // refused.
  for (std::size_t bad : {0u, 31u, 33u}) {
    SCOPED_TRACE(bad);
    Crypto fresh;
    EXPECT_FALSE(fresh.Init(std::string(bad, 'k'), Key('d'), "me"));
    Bytes out(64);
    uint64_t size = 0;
    EXPECT_FALSE(fresh.Encrypt(out.data(), &size, out.data(), 1));
    EXPECT_FALSE(fresh.Init(Key('k'), std::string(bad, 'd'), "me"));
  }

  // A bad decrypt key: the new encrypt key is in place, the decrypt key and
  // the sender identity stay.
  CallPair call;
  const Bytes before = SealMediaPacket(call.bob, Pattern(20));
  // Moves alice's counter to 1. Without this packet the check for 2 at the end could not tell a
  // continued sequence from a restarted one.
  SealMediaPacket(call.alice, Pattern(20));
  EXPECT_FALSE(call.alice.Init(Key('c'), std::string(31, 'x'), "someone else"));
  // This packet was sealed under 'b' before the failed Init, so opening it shows that alice still
  // holds her old decrypt key.
  EXPECT_TRUE(OpenMediaPacket(call.alice, before));
  Crypto c_reader;
  ASSERT_TRUE(c_reader.Init(Key('z'), Key('c'), "reader"));
  const Bytes after = SealMediaPacket(call.alice, Pattern(20));
  EXPECT_TRUE(OpenMediaPacket(c_reader, after));
  // Still alice's sequence: the counter goes on.
  EXPECT_EQ(BigEndian32(after.data() + 5), 2u);
}

TEST(PhoneCryptoTest, ANewInitIsUsedAtOnceOnAThreadThatPreparedTheOldKeys) {
  CallPair call;
  // Makes this thread use the first keys on both objects; without it there would be no earlier
  // state for the second Init to replace.
  ASSERT_TRUE(OpenMediaPacket(call.bob, SealMediaPacket(call.alice, Pattern(50))));
  ASSERT_TRUE(call.alice.Init(Key('x'), Key('y'), "alice"));
  ASSERT_TRUE(call.bob.Init(Key('y'), Key('x'), "bob"));
  Crypto old_bob;
  ASSERT_TRUE(old_bob.Init(Key('b'), Key('a'), "old bob"));
  const Bytes packet = SealMediaPacket(call.alice, Pattern(50));
  EXPECT_TRUE(OpenMediaPacket(call.bob, packet));
  // The old keys must not open the packet, which rules out both sides having simply gone on with
  // their first keys.
  EXPECT_FALSE(OpenMediaPacket(old_bob, packet));
}

TEST(PhoneCryptoTest, AnObjectAtAReusedAddressNeverGetsTheOldKeys) {
  // Many objects in turn, most of them at the address of the last one.
  for (char fill = 'a'; fill < 'a' + 20; ++fill) {
    // The sender is freed at the end of each round, so the next allocation can get the same
    // address with a different key.
    auto sender = std::make_unique<Crypto>();
    ASSERT_TRUE(sender->Init(Key(fill), Key('r'), "s"));
    Crypto reader;
    ASSERT_TRUE(reader.Init(Key('r'), Key(fill), "r"));
    EXPECT_TRUE(OpenMediaPacket(reader, SealMediaPacket(*sender, Pattern(30)))) << fill;
  }
}

TEST(PhoneCryptoTest, ThreadsEncryptingAtOnceNeverShareAnIV) {
  CallPair call;
  constexpr int kThreads = 4;
  constexpr int kPackets = 200;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<Bytes>> packets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&call, &packets, t] {
      for (int i = 0; i < kPackets; ++i)
        packets[t].push_back(SealMediaPacket(call.alice, Pattern(64 + t)));
    });
  }
  for (auto& thread : threads) thread.join();

  // A set drops duplicates, so one repeated IV among the 4 * 200 packets would leave fewer than
  // 800 entries.
  std::set<Bytes> ivs;
  for (auto const& of_thread : packets) {
    for (auto const& packet : of_thread) ivs.insert(Bytes(packet.begin() + 5, packet.begin() + 17));
  }
  EXPECT_EQ(ivs.size(), std::size_t{kThreads * kPackets});

  // Every packet opens, also with several readers at once.
  std::vector<int> opened(kThreads, 0);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&call, &packets, &opened, t] {
      for (auto const& packet : packets[t]) opened[t] += OpenMediaPacket(call.bob, packet) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(opened[t], kPackets) << t;
}

TEST(PhoneCryptoTest, FactoriesMakeObjectsWithoutKeys) {
  IJexoPhoneCrypto* raw = CreateJexoPhoneCrypto();
  ASSERT_NE(raw, nullptr);
  Bytes out(64);
  uint64_t size = 0;
  EXPECT_FALSE(raw->Encrypt(out.data(), &size, out.data(), 1));
  ASSERT_TRUE(raw->Init(Key('a'), Key('b'), "alice"));
  const Bytes packet = SealMediaPacket(*raw, Pattern(16));

  std::shared_ptr<IJexoPhoneCrypto> shared = CreateJexoPhoneCryptoShared();
  ASSERT_NE(shared, nullptr);
  // The packet is valid, but this object has no keys yet; after Init the same packet opens.
  EXPECT_FALSE(OpenMediaPacket(*shared, packet));
  ASSERT_TRUE(shared->Init(Key('b'), Key('a'), "bob"));
  EXPECT_TRUE(OpenMediaPacket(*shared, packet));

  DestroyJexoPhoneCrypto(raw);
  DestroyJexoPhoneCrypto(nullptr);
}

TEST(PhoneCryptoTest, NullResultPointersAreRefused) {
  CallPair call;
  const Bytes plaintext = Pattern(8);
  const Bytes packet = SealMediaPacket(call.alice, plaintext);
  // Room for the size estimate: 8 bytes of plaintext give a 46 byte packet, and 16 more make 62.
  // Each call below passes a single null, so that pointer is the cause of its refusal.
  Bytes out(packet.size() + 16);
  uint64_t size = 0;
  EXPECT_FALSE(call.alice.Encrypt(out.data(), nullptr, plaintext.data(), plaintext.size()));
  EXPECT_FALSE(call.alice.Encrypt(nullptr, &size, plaintext.data(), plaintext.size()));
  EXPECT_FALSE(call.alice.Encrypt(out.data(), &size, nullptr, plaintext.size()));
  EXPECT_FALSE(call.bob.Decrypt(out.data(), nullptr, packet.data(), packet.size()));
  EXPECT_FALSE(call.bob.Decrypt(out.data(), &size, nullptr, packet.size()));
  EXPECT_FALSE(call.alice.CiphertextSizeEstimate(nullptr, 8));
}

// AES-256-GCM may come from an ENGINE rather than a provider: a call's
// packets are sealed and opened under it, and open without it.
TEST(PhoneCryptoTest, SharedCryptoSealsUnderAnEngineCipher) {
  // Declared outside the block so that the packet outlives the engine. Inside, alice and bob are
  // declared after the engine and are therefore destroyed before it.
  Bytes packet;
  {
    const testing::EngineGcmCipher engine;
    const std::shared_ptr<IJexoPhoneCrypto> alice = CreateJexoPhoneCryptoShared();
    const std::shared_ptr<IJexoPhoneCrypto> bob = CreateJexoPhoneCryptoShared();
    ASSERT_TRUE(alice->Init(Key('a'), Key('b'), "alice"));
    ASSERT_TRUE(bob->Init(Key('b'), Key('a'), "bob"));
    packet = SealMediaPacket(*alice, Pattern(160));
    Bytes opened;
    EXPECT_TRUE(OpenMediaPacket(*bob, packet, &opened));
    EXPECT_EQ(opened, Pattern(160));
    // Shows that the engine's cipher was really used; the round trip alone would also succeed
    // without it.
    EXPECT_GT(engine.ContextsInitialised(), 0);
  }
  const std::shared_ptr<IJexoPhoneCrypto> bob = CreateJexoPhoneCryptoShared();
  ASSERT_TRUE(bob->Init(Key('b'), Key('a'), "bob"));
  EXPECT_TRUE(OpenMediaPacket(*bob, packet));
}

// Under an engine cipher a call's packet with a changed tag or last
// ciphertext byte, or cut short, does not open, and opening reports it; the
// good packet opens afterwards with the same object.
TEST(PhoneCryptoTest, UnderAnEngineCipherADamagedPacketDoesNotOpen) {
  const testing::EngineGcmCipher engine;
  const std::shared_ptr<IJexoPhoneCrypto> alice = CreateJexoPhoneCryptoShared();
  const std::shared_ptr<IJexoPhoneCrypto> bob = CreateJexoPhoneCryptoShared();
  ASSERT_TRUE(alice->Init(Key('a'), Key('b'), "alice"));
  ASSERT_TRUE(bob->Init(Key('b'), Key('a'), "bob"));
  for (size_t n : {size_t{0}, size_t{1}, size_t{160}}) {
    SCOPED_TRACE(n);
    const Bytes packet = SealMediaPacket(*alice, Pattern(n));
    ASSERT_FALSE(packet.empty());
    std::vector<Bytes> damaged;
    // 1 from the end is the last tag byte, 16 is the first.
    for (size_t from_end : {size_t{1}, size_t{16}}) {
      Bytes changed = packet;
      changed[changed.size() - from_end] ^= 0x01;
      damaged.push_back(changed);
    }
    // 17 from the end is the last ciphertext byte. With n = 0 there is none, and that index, 21,
    // would fall on the AAD.
    if (n > 0) {
      Bytes changed = packet;
      changed[changed.size() - 17] ^= 0x01;
      damaged.push_back(changed);
    }
    damaged.emplace_back(packet.begin(), packet.end() - 1);
    // Removes the whole tag; for n = 0 only the 22 header bytes remain.
    damaged.emplace_back(packet.begin(), packet.end() - 16);
    for (const Bytes& bad : damaged) {
      EXPECT_FALSE(OpenMediaPacket(*bob, bad)) << "a damaged packet of " << bad.size()
                                               << " bytes opened";
    }
    Bytes opened;
    EXPECT_TRUE(OpenMediaPacket(*bob, packet, &opened));
    EXPECT_EQ(opened, Pattern(n));
  }
}

}  // namespace
}  // namespace jexobase::phone
