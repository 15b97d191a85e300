// Reading a 16 MiB e-mail piece: a decrypter session's DecryptAndVerifyByIndex
// and the object's DecryptPiece against cake_aes decryption of the same
// bytes, and against that plus one SHA-256 of the ciphertext, all in one run.
// Both calls hash the whole piece before decrypting it, so hash-then-decrypt
// is the floor they are measured against; its own ratio to decryption alone
// shows what the hash costs. Run on a Release build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/email_verification.h"
#include "api/manifest_entry.h"
#include "bench_baseline.h"
#include "email/jxmail.h"
#include "email/piece_decrypter.h"
#include "email/signed_manifest.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"

namespace {

using namespace jexobase;

constexpr std::size_t kPieceSize = 16 << 20;
const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";

std::string Plaintext() {
  std::string plaintext(kPieceSize, '\0');
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 131 + 7);
  return plaintext;
}

// Alice, signed in, encrypts one piece with her own object and sends it to
// Bob, whose decrypter opens the manifest once.
struct Piece {
  Piece() {
    users.AddUser(kAlice);
    users.AddUser(kBob);
    users.InstallInto(*alice.key_finder());
    auto encrypted = alice.jxmail().EncryptPiece(Plaintext());
    if (!encrypted.is_result()) throw std::runtime_error("EncryptPiece failed");
    entry = encrypted.get_result().first;
    ciphertext = std::move(encrypted.get_result().second);
    std::copy(entry.piece_key.begin(), entry.piece_key.end(), key.begin());

    const jxmail::EmailEntityWithSecrets signer = users.WithSecrets(kAlice);
    const std::string manifest = jxmail::encrypt_maybe_sign_manifest(
        NormalizedJxmailAddress(kAlice), users.Entities(kAlice), &signer,
        {users.Public(kAlice), users.Public(kBob)}, true, {entry}, "", std::nullopt, 0);
    decrypter = jxmail::CreatePieceDecrypter(
        manifest, NormalizedJxmailAddress(kAlice), users.Entities(kAlice), users.Public(kAlice),
        users.WithSecrets(kBob), "", jxmail::DecryptOptions{jxmail::MailboxType::INCOMING});
  }

  testing::EmailTestUser alice;
  testing::SimulatedEmailUsers users;
  jxmail::ManifestEntry entry;
  std::string ciphertext;
  cake_aes::Key key{};
  std::unique_ptr<jxmail::PieceDecrypter> decrypter;
};

Piece& piece() {
  static Piece p;
  return p;
}

void Processed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

void BM_CakeAesDecrypt(benchmark::State& state) {
  auto& p = piece();
  for (auto _ : state) {
    std::string plaintext = cake_aes::decrypt(p.key, p.ciphertext);
    benchmark::DoNotOptimize(plaintext.data());
  }
  Processed(state);
}

void BM_HashThenCakeAesDecrypt(benchmark::State& state) {
  CompareWith(state, "BM_CakeAesDecrypt");
  auto& p = piece();
  for (auto _ : state) {
    std::string hash = crypto_utils::SHA256Str(p.ciphertext);
    benchmark::DoNotOptimize(hash.data());
    std::string plaintext = cake_aes::decrypt(p.key, p.ciphertext);
    benchmark::DoNotOptimize(plaintext.data());
  }
  Processed(state);
}

void BM_DecryptAndVerifyByIndex(benchmark::State& state) {
  CompareWith(state, "BM_HashThenCakeAesDecrypt");
  auto& p = piece();
  for (auto _ : state) {
    std::string plaintext = p.decrypter->DecryptAndVerifyByIndex(0, p.ciphertext);
    benchmark::DoNotOptimize(plaintext.data());
  }
  Processed(state);
}

void BM_DecryptPiece(benchmark::State& state) {
  CompareWith(state, "BM_HashThenCakeAesDecrypt");
  auto& p = piece();
  for (auto _ : state) {
    auto plaintext = p.alice.jxmail().DecryptPiece(p.entry, p.ciphertext);
    if (!plaintext.is_result()) state.SkipWithError("DecryptPiece failed");
    benchmark::DoNotOptimize(plaintext);
  }
  Processed(state);
}

BENCHMARK(BM_CakeAesDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashThenCakeAesDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptAndVerifyByIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptPiece)->Unit(benchmark::kMillisecond);

}  // namespace
