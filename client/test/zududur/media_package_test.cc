#include "zududur/cpp/media_package.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/raw_gcm_seal.h"
#include "zududur/code_of.h"
#include "zududur/gcm_test_values.h"
#include "zududur/hex_for_tests.h"

namespace jexobase::jexobox::encryption::symmetric::aesgcm {
namespace {

using test_values::MakeKey;
using test_values::Pattern;
using toolkit_test::CodeOf;
using toolkit_test::ToHex;
using Bytes = std::vector<uint8_t>;

InitializationVector MakeIv(uint8_t first) {
  InitializationVector iv;
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(first + i);
  return iv;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(out, part);
  return out;
}

using testing_util::RawGcmSeal;

// A length-prefixed package assembled by hand from the layout.
Bytes ExpectedPrefixed(unsigned long p, const SecretKey& key, const InitializationVector& iv,
                       const Bytes& aad, const Bytes& plaintext) {
  Bytes out;
  for (unsigned long i = 0; i < p; ++i)
    out.push_back(static_cast<uint8_t>(plaintext.size() >> (8 * (p - 1 - i))));
  out.push_back(0x0C);
  out.insert(out.end(), iv.begin(), iv.end());
  out.push_back(static_cast<uint8_t>(aad.size()));
  Append(out, aad);
  Append(out, RawGcmSeal(key, iv, aad, plaintext));
  return out;
}

// A conference-server package assembled by hand, with any AAD.
Bytes ExpectedConfmgr(const SecretKey& key, const InitializationVector& iv, const Bytes& aad,
                      const Bytes& plaintext) {
  Bytes out{0x0C};
  out.insert(out.end(), iv.begin(), iv.end());
  out.push_back(static_cast<uint8_t>(aad.size()));
  out.push_back(static_cast<uint8_t>(aad.size() >> 8));
  Append(out, aad);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(plaintext.size() >> (8 * i)));
  Append(out, RawGcmSeal(key, iv, aad, plaintext));
  return out;
}

Bytes GenerationBytes(unsigned int g) {
  return {static_cast<uint8_t>(g >> 24), static_cast<uint8_t>(g >> 16),
          static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)};
}

Bytes PackageE2ee(unsigned long p, const Bytes& plaintext, const SecretKey& key,
                  const InitializationVector& iv, unsigned int generation) {
  Bytes out(ciphertext_size_estimate_e2ee(p, plaintext.size()));
  unsigned long out_len = 0;
  encrypt_and_package_e2ee(p, out.data(), &out_len, plaintext.data(), plaintext.size(), key, iv,
                           generation);
  out.resize(out_len);
  return out;
}

Bytes PackageWithAad(unsigned long p, const Bytes& plaintext, const SecretKey& key,
                     const InitializationVector& iv, const Bytes& aad) {
  Bytes out(p + plaintext.size() + aad.size() + 46);
  unsigned long out_len = 0;
  encrypt_and_package_with_aad(p, out.data(), &out_len, plaintext.data(), plaintext.size(), key, iv,
                               aad);
  out.resize(out_len);
  return out;
}

Bytes PackageConfmgr(const Bytes& plaintext, const SecretKey& key, const InitializationVector& iv) {
  Bytes out(ciphertext_size_estimate_e2ee_confmgr(plaintext.size()));
  unsigned long out_len = 0;
  encrypt_and_package_e2ee_confmgr(out.data(), &out_len, plaintext.data(), plaintext.size(), key,
                                   iv);
  out.resize(out_len);
  return out;
}

Bytes Open(unsigned long p, const Bytes& package, const SecretKey& key) {
  Bytes out(plaintext_size_estimate(p, package.data(), package.size()));
  unsigned long out_len = 0;
  decrypt_package(p, out.data(), &out_len, package.data(), package.size(), key);
  out.resize(out_len);
  return out;
}

Bytes OpenConfmgr(const Bytes& package, const SecretKey& key) {
  Bytes out(plaintext_size_estimate_confmgr(package.data(), package.size()));
  unsigned long out_len = 0;
  decrypt_package_confmgr(out.data(), &out_len, package.data(), package.size(), key);
  out.resize(out_len);
  return out;
}

// Any result of opening `package` except a format refusal (code 40).
int32_t OpenCode(unsigned long p, const Bytes& package, const SecretKey& key) {
  Bytes out(package.size() + 1);
  unsigned long out_len = 0;
  return CodeOf(
      [&] { decrypt_package(p, out.data(), &out_len, package.data(), package.size(), key); });
}

int32_t OpenConfmgrCode(const Bytes& package, const SecretKey& key) {
  Bytes out(package.size() + 1);
  unsigned long out_len = 0;
  return CodeOf(
      [&] { decrypt_package_confmgr(out.data(), &out_len, package.data(), package.size(), key); });
}

const SecretKey kKey = MakeKey(0x11);
const InitializationVector kIv = MakeIv(0xA0);

TEST(MediaPackage, E2eePackagesAreByteExact) {
  for (unsigned long p : {1ul, 2ul, 4ul}) {
    for (size_t n : {0u, 1u, 17u, 200u}) {
      for (unsigned int generation : {7u, 256u, 0xDEADBEEFu}) {
        SCOPED_TRACE(testing::Message() << "p=" << p << " n=" << n << " g=" << generation);
        const Bytes plaintext = Pattern(n);
        Bytes out(ciphertext_size_estimate_e2ee(p, n), 0xEE);
        unsigned long out_len = 0;
        const Tag tag = encrypt_and_package_e2ee(p, out.data(), &out_len, plaintext.data(), n, kKey,
                                                 kIv, generation);
        ASSERT_EQ(out_len, p + n + 34);
        EXPECT_EQ(out.size() - out_len, 16u);  // the estimate is 16 bytes above
        out.resize(out_len);
        const Bytes expected =
            ExpectedPrefixed(p, kKey, kIv, GenerationBytes(generation), plaintext);
        EXPECT_EQ(ToHex(out), ToHex(expected));
        EXPECT_EQ(ToHex(tag), ToHex(Bytes(expected.end() - 16, expected.end())));
      }
    }
  }
}

TEST(MediaPackage, EmptyE2eePackageWithOneBytePrefixIs35Bytes) {
  const Bytes package = PackageE2ee(1, {}, kKey, kIv, 7);
  ASSERT_EQ(package.size(), 35u);
  Bytes head{0x00, 0x0C};
  head.insert(head.end(), kIv.begin(), kIv.end());
  Append(head, {0x04, 0x00, 0x00, 0x00, 0x07});
  EXPECT_EQ(ToHex(Bytes(package.begin(), package.begin() + 19)), ToHex(head));
  EXPECT_EQ(ToHex(Bytes(package.begin() + 19, package.end())),
            ToHex(RawGcmSeal(kKey, kIv, {0, 0, 0, 7}, {})));
}

TEST(MediaPackage, CiphertextLengthMustFitThePrefix) {
  struct Case {
    unsigned long p;
    size_t n;
    const char* prefix;  // hex, or null when refused with code 40
  };
  const Case cases[] = {
      {1, 255, "ff"},     {1, 256, nullptr},   {2, 256, "0100"},
      {2, 65535, "ffff"}, {2, 65536, nullptr}, {4, 65536, "00010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
    const Bytes plaintext = Pattern(c.n);
    Bytes out(ciphertext_size_estimate_e2ee(c.p, c.n));
    unsigned long out_len = 0;
    auto run = [&] {
      encrypt_and_package_e2ee(c.p, out.data(), &out_len, plaintext.data(), c.n, kKey, kIv, 1);
    };
    if (c.prefix == nullptr) {
      EXPECT_EQ(CodeOf(run), 40);
      continue;
    }
    run();
    out.resize(out_len);
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(c.p))), c.prefix);
    EXPECT_EQ(Open(c.p, out, kKey), plaintext);
  }
}

TEST(MediaPackage, EveryFunctionTakingAPrefixSizeRefusesOthersWithCode41) {
  const Bytes package = PackageE2ee(2, Pattern(10), kKey, kIv, 5);
  Bytes out(100);
  unsigned long out_len = 0;
  const uint8_t* in = package.data();
  const unsigned long len = package.size();
  for (unsigned long p : {0ul, 3ul, 5ul, 8ul, 0x100000002ul}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_e2ee(p, 10); }), 41);
    EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_for_non_e2ee(p, 10, 4); }), 41);
    EXPECT_EQ(CodeOf([&] { plaintext_size_estimate(p, in, len); }), 41);
    EXPECT_EQ(
        CodeOf([&] { encrypt_and_package_e2ee(p, out.data(), &out_len, in, 10, kKey, kIv, 1); }),
        41);
    EXPECT_EQ(CodeOf([&] {
                encrypt_and_package_with_aad(p, out.data(), &out_len, in, 10, kKey, kIv, {});
              }),
              41);
    EXPECT_EQ(CodeOf([&] { get_generation(p, in, len); }), 41);
    EXPECT_EQ(CodeOf([&] { get_iv(p, in, len); }), 41);
    EXPECT_EQ(CodeOf([&] { get_aad_non_e2ee(p, in, len, AADHeader::kSignature64); }), 41);
    EXPECT_EQ(CodeOf([&] { decrypt_package(p, out.data(), &out_len, in, len, kKey); }), 41);
  }
  try {
    ciphertext_size_estimate_e2ee(3, 10);
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(), "Unexpected crypto error code 41");
  }
}

TEST(MediaPackage, SizeEstimates) {
  EXPECT_EQ(ciphertext_size_estimate_e2ee(2, 10), 62u);
  EXPECT_EQ(PackageE2ee(2, Pattern(10), kKey, kIv, 1).size(), 46u);
  EXPECT_EQ(ciphertext_size_estimate_e2ee(4, 1200), 1254u);
  EXPECT_EQ(ciphertext_size_estimate_e2ee_confmgr(0), 51u);
  EXPECT_EQ(ciphertext_size_estimate_e2ee_confmgr(1200), 1251u);
  EXPECT_EQ(ciphertext_size_estimate_for_non_e2ee(1, 10, 97), 154u);
  EXPECT_EQ(ciphertext_size_estimate_for_non_e2ee(4, 0, 255), 305u);

  // A sum that wraps would make the caller allocate too little.
  constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
  EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_e2ee(4, kMax - 53); }), 19);
  EXPECT_EQ(ciphertext_size_estimate_e2ee(4, kMax - 54), kMax);
  EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_e2ee_confmgr(kMax - 50); }), 19);
  EXPECT_EQ(CodeOf([&] { ciphertext_size_estimate_for_non_e2ee(1, kMax - 46, 1); }), 19);
}

TEST(MediaPackage, PlaintextSizeEstimateReadsIvAndAadLengths) {
  for (unsigned long p : {1ul, 2ul, 4ul}) {
    for (size_t n : {0u, 33u}) {
      const Bytes package = PackageE2ee(p, Pattern(n), kKey, kIv, 9);
      EXPECT_EQ(plaintext_size_estimate(p, package.data(), package.size()), n);
    }
  }
  // The prefix is not read: only the IV length and AAD length bytes count.
  struct Case {
    const char* what;
    Bytes package;
    int32_t code;  // 0: estimate expected
    unsigned long estimate;
  };
  const Case cases[] = {
      {"empty", {}, 40, 0},
      {"prefix only", {0x00, 0x00}, 40, 0},
      {"AAD length byte missing", {0x00, 0x00, 0x01, 0xAA}, 40, 0},
      {"AAD and tag missing", Bytes{0x00, 0x00, 0x00, 0x02, 0x01, 0x02}, 40, 0},
      {"exactly header and tag",
       [] {
         Bytes b{0xFF, 0xFF, 0x00, 0x00};
         b.resize(4 + 16);
         return b;
       }(),
       0, 0},
      {"one byte more",
       [] {
         Bytes b{0xFF, 0xFF, 0x00, 0x00};
         b.resize(4 + 16 + 1);
         return b;
       }(),
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code != 0) {
      EXPECT_EQ(CodeOf([&] { plaintext_size_estimate(2, c.package.data(), c.package.size()); }),
                c.code);
    } else {
      EXPECT_EQ(plaintext_size_estimate(2, c.package.data(), c.package.size()), c.estimate);
    }
  }
}

TEST(MediaPackage, DecryptPackageRoundTripsWithBothKeyForms) {
  PreparedKey prepared(kKey);
  for (unsigned long p : {1ul, 2ul, 4ul}) {
    for (size_t n : {0u, 1u, 255u}) {
      SCOPED_TRACE(testing::Message() << "p=" << p << " n=" << n);
      const Bytes plaintext = Pattern(n, static_cast<uint8_t>(p));
      const Bytes package = PackageE2ee(p, plaintext, kKey, kIv, 1000);
      EXPECT_EQ(Open(p, package, kKey), plaintext);

      Bytes out(n);
      unsigned long out_len = 99;
      decrypt_package(p, out.data(), &out_len, package.data(), package.size(), prepared);
      EXPECT_EQ(out_len, n);
      EXPECT_EQ(out, plaintext);
    }
  }
}

TEST(MediaPackage, DecryptPackageRefusesMalformedAndTamperedPackages) {
  const unsigned long p = 2;
  const Bytes plaintext = Pattern(40);
  const Bytes package = PackageE2ee(p, plaintext, kKey, kIv, 77);
  ASSERT_EQ(package.size(), 2 + 34 + 40u);

  auto changed = [&](size_t at, uint8_t x) {
    Bytes b = package;
    b[at] ^= x;
    return b;
  };
  Bytes appended = package;
  appended.push_back(0);

  struct Case {
    const char* what;
    Bytes package;
    unsigned long p;
    int32_t code;
  };
  const Case cases[] = {
      {"one byte appended", appended, p, 40},
      {"ciphertext length field", changed(1, 0x01), p, 40},
      {"IV length byte", changed(2, 0x01), p, 40},
      {"AAD length byte", changed(15, 0x01), p, 40},
      {"read with another prefix size", package, 1, 40},
      {"read with another prefix size", package, 4, 40},
      {"IV byte", changed(3, 0x80), p, 6},
      {"generation byte", changed(19, 0x01), p, 6},
      {"ciphertext byte", changed(20, 0x01), p, 6},
      {"tag byte", changed(package.size() - 1, 0x01), p, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenCode(c.p, c.package, kKey), c.code);
  }
  EXPECT_EQ(OpenCode(p, package, MakeKey(0x12)), 6);

  // Every truncation is a format error, never a read past the end.
  for (size_t len = 0; len < package.size(); ++len) {
    EXPECT_EQ(OpenCode(p, Bytes(package.begin(), package.begin() + static_cast<long>(len)), kKey),
              40)
        << "len " << len;
  }
}

TEST(MediaPackage, FailedDecryptionLeavesNoPlaintextInTheOutput) {
  Bytes package = PackageE2ee(4, Pattern(64), kKey, kIv, 3);
  package.back() ^= 1;
  Bytes out(64, 0xAA);
  unsigned long out_len = 0;
  EXPECT_EQ(CodeOf([&] {
              decrypt_package(4, out.data(), &out_len, package.data(), package.size(), kKey);
            }),
            6);
  EXPECT_EQ(out, Bytes(64, 0));
}

TEST(MediaPackage, GenerationAndIvReadBack) {
  for (unsigned long p : {1ul, 2ul, 4ul}) {
    const Bytes package = PackageE2ee(p, Pattern(5), kKey, kIv, 0x01020304);
    EXPECT_EQ(get_generation(p, package.data(), package.size()), 0x01020304u);
    EXPECT_EQ(get_iv(p, package.data(), package.size()), Bytes(kIv.begin(), kIv.end()));
  }

  // AAD of 3 bytes: no generation.
  const Bytes three = PackageWithAad(2, Pattern(5), kKey, kIv, {1, 2, 3});
  EXPECT_EQ(CodeOf([&] { get_generation(2, three.data(), three.size()); }), 40);
  // A longer AAD: the generation is its first 4 bytes.
  const Bytes longer = PackageWithAad(2, Pattern(5), kKey, kIv, {0, 0, 1, 2, 9, 9});
  EXPECT_EQ(get_generation(2, longer.data(), longer.size()), 0x0102u);

  struct Case {
    const char* what;
    Bytes package;
    int32_t iv_code;
    int32_t generation_code;
  };
  // Prefix size 1 throughout.
  const Case cases[] = {
      {"empty", {}, 40, 40},
      {"prefix only", {0x05}, 40, 40},
      {"IV runs past the end", {0x05, 0x0C, 1, 2, 3}, 40, 40},
      {"AAD ends at the buffer end", {0x00, 0x00, 0x04, 0, 0, 0, 7}, 0, 40},
      {"AAD then one byte", {0x00, 0x00, 0x04, 0, 0, 0, 7, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf([&] { get_iv(1, c.package.data(), c.package.size()); }), c.iv_code);
    EXPECT_EQ(CodeOf([&] { get_generation(1, c.package.data(), c.package.size()); }),
              c.generation_code);
  }
  const Bytes no_iv{0x00, 0x00, 0x04, 0, 0, 0, 7, 0};
  EXPECT_TRUE(get_iv(1, no_iv.data(), no_iv.size()).empty());
  EXPECT_EQ(get_generation(1, no_iv.data(), no_iv.size()), 7u);
}

TEST(MediaPackage, TypedAadPackagesAndEntryLookup) {
  const Bytes value32 = Pattern(32, 0x30);
  const Bytes signature = Pattern(64, 0x60);
  Bytes aad{0x02};
  Append(aad, value32);
  aad.push_back(0x01);
  Append(aad, signature);
  ASSERT_EQ(aad.size(), 98u);

  const Bytes plaintext = Pattern(300);
  const unsigned long p = 4;
  Bytes out(ciphertext_size_estimate_for_non_e2ee(p, plaintext.size(),
                                                  static_cast<unsigned char>(aad.size())));
  unsigned long out_len = 0;
  encrypt_and_package_with_aad(p, out.data(), &out_len, plaintext.data(), plaintext.size(), kKey,
                               kIv, aad);
  ASSERT_EQ(out.size() - out_len, 16u);
  out.resize(out_len);
  EXPECT_EQ(ToHex(out), ToHex(ExpectedPrefixed(p, kKey, kIv, aad, plaintext)));
  EXPECT_EQ(Open(p, out, kKey), plaintext);

  const auto sig = get_aad_non_e2ee(p, out.data(), out.size(), AADHeader::kSignature64);
  EXPECT_EQ(Bytes(sig.begin(), sig.end()), signature);
  const auto v32 = get_aad_non_e2ee(p, out.data(), out.size(), AADHeader::kValue32);
  EXPECT_EQ(Bytes(v32.begin(), v32.end()), value32);
  EXPECT_EQ(sig.data(), out.data() + p + 14 + 34);  // a view into the package

  struct Case {
    const char* what;
    Bytes aad;
    AADHeader type;
    int32_t code;
    Bytes found;
  };
  Bytes two_type2{0x02};
  Append(two_type2, Pattern(32, 1));
  two_type2.push_back(0x02);
  Append(two_type2, Pattern(32, 2));
  Bytes zeros_then_2{0x00, 0x00, 0x02};
  Append(zeros_then_2, value32);
  Bytes short_signature{0x01};
  Append(short_signature, Pattern(63));
  const Case cases[] = {
      {"type 3 is malformed", {0x03}, AADHeader::kSignature64, 40, {}},
      {"type 255 is malformed", {0x00, 0xFF}, AADHeader::kValue32, 40, {}},
      {"only type 2 entries, asked for type 1", two_type2, AADHeader::kSignature64, 0, {}},
      {"the first of two type 2 entries", two_type2, AADHeader::kValue32, 0, Pattern(32, 1)},
      {"type 0 entries are skipped", zeros_then_2, AADHeader::kValue32, 0, value32},
      {"value runs past the AAD", short_signature, AADHeader::kSignature64, 40, {}},
      {"empty AAD", {}, AADHeader::kSignature64, 0, {}},
      {"malformed entry after the one asked for", Concat({{0x00, 0x02}, Bytes(32), {0x07}}),
       AADHeader::kValue32, 0, Bytes(32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes package = PackageWithAad(1, Pattern(3), kKey, kIv, c.aad);
    gsl::span<const uint8_t> found;
    const int32_t code =
        CodeOf([&] { found = get_aad_non_e2ee(1, package.data(), package.size(), c.type); });
    EXPECT_EQ(code, c.code);
    if (code == 0) {
      EXPECT_EQ(Bytes(found.begin(), found.end()), c.found);
    }
  }
}

TEST(MediaPackage, AadLengthLimitWhenPackaging) {
  const Bytes plaintext = Pattern(8);
  Bytes out(1000);
  unsigned long out_len = 0;
  const Bytes aad255 = Pattern(255);
  encrypt_and_package_with_aad(2, out.data(), &out_len, plaintext.data(), plaintext.size(), kKey,
                               kIv, aad255);
  EXPECT_EQ(out_len, 2 + 255 + 8 + 30u);
  EXPECT_EQ(out[2 + 13], 0xFF);

  const Bytes aad256 = Pattern(256);
  EXPECT_EQ(CodeOf([&] {
              encrypt_and_package_with_aad(2, out.data(), &out_len, plaintext.data(),
                                           plaintext.size(), kKey, kIv, aad256);
            }),
            43);
}

TEST(MediaPackage, ConfmgrPackagesAreByteExact) {
  for (size_t n : {0u, 1u, 300u, 70000u}) {
    SCOPED_TRACE(n);
    const Bytes plaintext = Pattern(n);
    Bytes out(ciphertext_size_estimate_e2ee_confmgr(n), 0xEE);
    unsigned long out_len = 0;
    encrypt_and_package_e2ee_confmgr(out.data(), &out_len, plaintext.data(), n, kKey, kIv);
    ASSERT_EQ(out_len, n + 35);
    out.resize(out_len);
    EXPECT_EQ(ToHex(out), ToHex(ExpectedConfmgr(kKey, kIv, {}, plaintext)));
    EXPECT_EQ(out[13], 0);
    EXPECT_EQ(out[14], 0);
    EXPECT_EQ(out[15], static_cast<uint8_t>(n));
    EXPECT_EQ(out[16], static_cast<uint8_t>(n >> 8));
    EXPECT_EQ(out[17], static_cast<uint8_t>(n >> 16));
    EXPECT_EQ(out[18], 0);
    EXPECT_EQ(plaintext_size_estimate_confmgr(out.data(), out.size()), n);
    EXPECT_EQ(OpenConfmgr(out, kKey), plaintext);
  }
}

TEST(MediaPackage, ConfmgrReaderAuthenticatesAnAadThatWritersLeaveEmpty) {
  const Bytes plaintext = Pattern(20);
  const Bytes aad{'x', 'y', 'z'};
  Bytes package = ExpectedConfmgr(kKey, kIv, aad, plaintext);
  EXPECT_EQ(plaintext_size_estimate_confmgr(package.data(), package.size()), 20u);
  EXPECT_EQ(OpenConfmgr(package, kKey), plaintext);
  package[16] ^= 1;  // an AAD byte
  EXPECT_EQ(OpenConfmgrCode(package, kKey), 6);
}

TEST(MediaPackage, ConfmgrRefusesMalformedAndTamperedPackages) {
  const Bytes package = PackageConfmgr(Pattern(30), kKey, kIv);
  auto changed = [&](size_t at, uint8_t x) {
    Bytes b = package;
    b[at] ^= x;
    return b;
  };
  Bytes appended = package;
  appended.push_back(0);
  struct Case {
    const char* what;
    Bytes package;
    int32_t code;
  };
  const Case cases[] = {
      {"one byte appended", appended, 40},
      {"IV length byte", changed(0, 0x01), 40},
      {"AAD length, high byte", changed(14, 0x01), 40},
      {"ciphertext length", changed(15, 0x01), 40},
      {"ciphertext length, high byte", changed(18, 0x80), 40},
      {"IV byte", changed(12, 0x01), 6},
      {"ciphertext byte", changed(19, 0x01), 6},
      {"tag byte", changed(package.size() - 16, 0x01), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenConfmgrCode(c.package, kKey), c.code);
  }
  EXPECT_EQ(OpenConfmgrCode(package, MakeKey(0)), 6);
  for (size_t len = 0; len < package.size(); ++len) {
    EXPECT_EQ(
        OpenConfmgrCode(Bytes(package.begin(), package.begin() + static_cast<long>(len)), kKey), 40)
        << "len " << len;
  }
}

TEST(MediaPackage, ConfmgrPlaintextSizeEstimateChecks) {
  EXPECT_EQ(CodeOf([] { plaintext_size_estimate_confmgr(nullptr, 0); }), 40);
  const Bytes iv_only{0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(CodeOf([&] { plaintext_size_estimate_confmgr(iv_only.data(), iv_only.size()); }), 40);
  Bytes short_package(34);
  short_package[0] = 0x0C;
  EXPECT_EQ(
      CodeOf([&] { plaintext_size_estimate_confmgr(short_package.data(), short_package.size()); }),
      40);
  short_package.push_back(0);
  EXPECT_EQ(plaintext_size_estimate_confmgr(short_package.data(), short_package.size()), 0u);
}

TEST(MediaPackage, OnePreparedKeyServesAStreamOfPackets) {
  PreparedKey sender(kKey);
  PreparedKey receiver(kKey);
  for (unsigned int i = 0; i < 50; ++i) {
    InitializationVector iv = kIv;
    iv[11] = static_cast<uint8_t>(i);
    const Bytes plaintext = Pattern(100 + i, static_cast<uint8_t>(i));

    Bytes package(ciphertext_size_estimate_e2ee(2, plaintext.size()));
    unsigned long len = 0;
    encrypt_and_package_e2ee(2, package.data(), &len, plaintext.data(), plaintext.size(), sender,
                             iv, 300 + i);
    package.resize(len);
    ASSERT_EQ(ToHex(package), ToHex(PackageE2ee(2, plaintext, kKey, iv, 300 + i)));

    Bytes confmgr(ciphertext_size_estimate_e2ee_confmgr(plaintext.size()));
    encrypt_and_package_e2ee_confmgr(confmgr.data(), &len, plaintext.data(), plaintext.size(),
                                     sender, iv);
    confmgr.resize(len);
    ASSERT_EQ(ToHex(confmgr), ToHex(PackageConfmgr(plaintext, kKey, iv)));

    Bytes out(plaintext.size());
    if (i % 5 == 0) {  // a tampered packet in between must not disturb the next ones
      Bytes bad = package;
      bad[bad.size() - 3] ^= 4;
      EXPECT_EQ(
          CodeOf([&] { decrypt_package(2, out.data(), &len, bad.data(), bad.size(), receiver); }),
          6);
    }
    decrypt_package(2, out.data(), &len, package.data(), package.size(), receiver);
    ASSERT_EQ(out, plaintext);
    decrypt_package_confmgr(out.data(), &len, confmgr.data(), confmgr.size(), receiver);
    ASSERT_EQ(out, plaintext);
  }
}

}  // namespace
}  // namespace jexobase::jexobox::encryption::symmetric::aesgcm
