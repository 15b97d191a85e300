// Every AES-256-GCM path of the toolkit under a cipher that an OpenSSL
// ENGINE supplies instead of a provider: what is sealed under it is what is
// sealed without it, and every refusal stays a refusal.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "api/cake_aes.h"
#include "support/engine_gcm_cipher.h"
#include "zududur/cake/cake_test_support.h"
#include "zududur/code_of.h"
#include "zududur/cpp/media_package.h"
#include "zududur/gcm_test_values.h"
#include "zududur/hex_for_tests.h"

namespace jexobase::jexobox::encryption::symmetric::aesgcm {
namespace {

using test_values::MakeKey;
using test_values::Pattern;
using toolkit_test::CodeOf;
using toolkit_test::ToHex;
using Bytes = std::vector<uint8_t>;

const SecretKey kKey = MakeKey(0x11);
const InitializationVector kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                  0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};

// AES-256-GCM may come from an ENGINE rather than a provider. Every package
// form, sealed under it, is byte for byte what the provider makes (so the
// tag is the real one), opens under it, and under it still refuses a wrong
// tag, a changed byte and a cut packet with the codes it has without it; a
// failure leaves no plaintext. The expected bytes are made before the
// engine is registered.
TEST(MediaPackage, EveryFormSealsAndOpensUnderAnEngineCipher) {
  struct Form {
    const char* name;
    std::function<Bytes(const Bytes&, PreparedKey&)> seal;
    std::function<void(const Bytes&, Bytes&, unsigned long*, PreparedKey&)> open;
  };
  const Bytes aad{1, 2, 3};
  auto prefixed = [](unsigned long p) {
    return [p](const Bytes& package, Bytes& out, unsigned long* len, PreparedKey& key) {
      decrypt_package(p, out.data(), len, package.data(), package.size(), key);
    };
  };
  const Form forms[] = {
      {"e2ee p=1",
       [](const Bytes& plain, PreparedKey& key) {
         Bytes out(ciphertext_size_estimate_e2ee(1, plain.size()));
         unsigned long len = 0;
         encrypt_and_package_e2ee(1, out.data(), &len, plain.data(), plain.size(), key, kIv, 9);
         out.resize(len);
         return out;
       },
       prefixed(1)},
      {"e2ee p=4",
       [](const Bytes& plain, PreparedKey& key) {
         Bytes out(ciphertext_size_estimate_e2ee(4, plain.size()));
         unsigned long len = 0;
         encrypt_and_package_e2ee(4, out.data(), &len, plain.data(), plain.size(), key, kIv, 9);
         out.resize(len);
         return out;
       },
       prefixed(4)},
      {"with aad p=2",
       [&](const Bytes& plain, PreparedKey& key) {
         Bytes out(2 + plain.size() + aad.size() + 46);
         unsigned long len = 0;
         encrypt_and_package_with_aad(2, out.data(), &len, plain.data(), plain.size(), key, kIv,
                                      aad);
         out.resize(len);
         return out;
       },
       prefixed(2)},
      {"confmgr",
       [](const Bytes& plain, PreparedKey& key) {
         Bytes out(ciphertext_size_estimate_e2ee_confmgr(plain.size()));
         unsigned long len = 0;
         encrypt_and_package_e2ee_confmgr(out.data(), &len, plain.data(), plain.size(), key, kIv);
         out.resize(len);
         return out;
       },
       [](const Bytes& package, Bytes& out, unsigned long* len, PreparedKey& key) {
         decrypt_package_confmgr(out.data(), len, package.data(), package.size(), key);
       }},
  };
  const size_t sizes[] = {0, 1, 16, 17, 255};
  std::vector<Bytes> expected;
  for (const Form& form : forms) {
    for (size_t n : sizes) {
      PreparedKey key(kKey);
      expected.push_back(form.seal(Pattern(n), key));
    }
  }

  const jexobase::testing::EngineGcmCipher engine;
  size_t at = 0;
  for (const Form& form : forms) {
    for (size_t n : sizes) {
      SCOPED_TRACE(::testing::Message() << form.name << " n=" << n);
      const Bytes plain = Pattern(n);
      // One key for sealing and opening, as a media stream keeps it.
      PreparedKey key(kKey);
      Bytes package;
      ASSERT_EQ(CodeOf([&] { package = form.seal(plain, key); }), 0) << "not sealed";
      EXPECT_EQ(ToHex(package), ToHex(expected[at++]));

      auto open = [&](const Bytes& packet, Bytes* out) {
        Bytes buffer(packet.size() + 1, 0xAA);
        unsigned long len = 0;
        const int32_t code = CodeOf([&] { form.open(packet, buffer, &len, key); });
        if (code == 0) buffer.resize(len);
        if (out != nullptr) *out = buffer;
        return code;
      };
      Bytes opened;
      EXPECT_EQ(open(package, &opened), 0);
      EXPECT_EQ(opened, plain);

      Bytes wrong_tag = package;
      wrong_tag.back() ^= 0x01;
      Bytes left;
      EXPECT_EQ(open(wrong_tag, &left), 6) << "a wrong tag was accepted";
      EXPECT_EQ(Bytes(left.begin(), left.begin() + static_cast<long>(n)), Bytes(n, 0));
      if (n > 0) {
        Bytes changed = package;
        changed[changed.size() - 17] ^= 0x80;  // the last ciphertext byte
        EXPECT_EQ(open(changed, nullptr), 6) << "a changed ciphertext was accepted";
      }
      for (size_t cut : {size_t{1}, size_t{16}}) {
        const Bytes truncated(package.begin(), package.end() - static_cast<long>(cut));
        EXPECT_EQ(open(truncated, nullptr), 40) << "cut by " << cut;
      }
      // The same key opens the packet again after every refusal.
      EXPECT_EQ(open(package, &opened), 0);
      EXPECT_EQ(opened, plain);
    }
  }
  EXPECT_GT(engine.ContextsInitialised(), 0);
}

// The exported one-shot calls and whole streams: sealed under the engine as
// without it; a wrong tag, and every damaged stream, answer -1 with the
// buffer cleared; a good stream opens.
TEST(CakeAesUnderAnEngine, SealsAsWithoutItAndRefusesWhatIsDamaged) {
  using namespace cake_test;
  const auto key = test_key();
  const std::array<uint8_t, 12> iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const size_t sizes[] = {0, 1, 100};
  std::vector<std::pair<Bytes, std::array<uint8_t, 16>>> one_shot;
  for (size_t n : sizes) {
    Bytes buffer = pattern(n);
    std::array<uint8_t, 16> tag{};
    ASSERT_EQ(cake_aes_aesgcm_encrypt(key.data(), iv.data(), buffer.data(), n, tag.data()), 0);
    one_shot.emplace_back(buffer, tag);
  }
  const Bytes plaintext = pattern(2 * kChunk + 100);
  const Bytes stream = encrypt_stream(plaintext);
  ASSERT_FALSE(stream.empty());

  const jexobase::testing::EngineGcmCipher engine;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const size_t n = sizes[i];
    SCOPED_TRACE(n);
    Bytes buffer = pattern(n);
    std::array<uint8_t, 16> tag{};
    ASSERT_EQ(cake_aes_aesgcm_encrypt(key.data(), iv.data(), buffer.data(), n, tag.data()), 0)
        << "not sealed under the engine";
    EXPECT_EQ(buffer, one_shot[i].first);
    EXPECT_EQ(ToHex(tag), ToHex(one_shot[i].second));
    Bytes opened = buffer;
    EXPECT_EQ(cake_aes_aesgcm_decrypt(key.data(), iv.data(), opened.data(), n, tag.data()), 0);
    EXPECT_EQ(opened, pattern(n));
    std::array<uint8_t, 16> wrong = tag;
    wrong[15] ^= 1;
    opened = buffer;
    EXPECT_EQ(cake_aes_aesgcm_decrypt(key.data(), iv.data(), opened.data(), n, wrong.data()), -1)
        << "a wrong tag was accepted";
    EXPECT_EQ(opened, Bytes(n, 0));
  }

  EXPECT_EQ(encrypt_stream(plaintext), stream);
  uint64_t plain_len = 0;
  ASSERT_EQ(cake_aes_plaintext_len(stream.size(), &plain_len), 0);
  Bytes out(plain_len);
  EXPECT_EQ(cake_aes_decrypt(key.data(), stream.data(), stream.size(), out.data()), 0);
  EXPECT_EQ(out, plaintext);
  for (const DamagedStream& damaged : damaged_streams(stream)) {
    SCOPED_TRACE(damaged.name);
    uint64_t len = 0;
    if (cake_aes_plaintext_len(damaged.stream.size(), &len) != 0) continue;
    Bytes opened(len + 1, 0xAA);
    EXPECT_EQ(
        cake_aes_decrypt(key.data(), damaged.stream.data(), damaged.stream.size(), opened.data()),
        -1)
        << "a damaged stream was accepted";
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<long>(len)), Bytes(len, 0));
  }

  // Chunk by chunk through the reader.
  MemoryInput input{stream};
  cake_aes_decrypt_reader reader{};
  ASSERT_EQ(cake_aes_decrypt_reader_init(&reader, key.data(), MemoryInput::read, &input), 0);
  Bytes read(plaintext.size() + 10);
  EXPECT_EQ(cake_aes_decrypt_reader_read(&reader, MemoryInput::read, &input, read.data(),
                                         static_cast<int64_t>(read.size())),
            static_cast<int64_t>(plaintext.size()));
  read.resize(plaintext.size());
  EXPECT_EQ(read, plaintext);
  EXPECT_GT(engine.ContextsInitialised(), 0);
}

}  // namespace
}  // namespace jexobase::jexobox::encryption::symmetric::aesgcm
