#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "email/jxmail.h"
#include "email/library_uninitialized_error.h"
#include "runtime/global_context.h"
#include "service/run_with_catch.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/key_derivation.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::jxmail {
namespace {

// A cake_aes key that wipes itself.
struct PieceKey {
  cake_aes::Key bytes{};
  ~PieceKey() { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }
};

}  // namespace

ErrorOrResult<std::pair<ManifestEntry, std::string>> Jxmail::EncryptPiece(
    std::string const& plaintext) {
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return runWithCatch<std::pair<ManifestEntry, std::string>>("EncryptPiece", [&] {
    GCtx()->CheckMinManifestVersion();
    jexobox::encryption::symmetric::SecretKey const generated =
        jexobox::encryption::symmetric::generate_key();
    PieceKey key;
    std::copy(generated.begin(), generated.end(), key.bytes.begin());
    std::string ciphertext = cake_aes::encrypt(key.bytes, plaintext);
    std::string const hash = crypto_utils::SHA256Str(ciphertext);
    ManifestEntry entry;
    entry.piece_key.assign(generated.begin(), generated.end());
    std::copy(hash.begin(), hash.end(), entry.ciphertext_hash.begin());
    return std::make_pair(std::move(entry), std::move(ciphertext));
  });
}

ErrorOrResult<std::string> Jxmail::DecryptPiece(ManifestEntry const& entry,
                                                std::string const& ciphertext) {
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return runWithCatch<std::string>("DecryptPiece", [&]() -> ErrorOrResult<std::string> {
    GCtx()->CheckMinManifestVersion();
    std::string const expected_hash(entry.ciphertext_hash.begin(), entry.ciphertext_hash.end());
    // The hash is checked before anything else, so a piece that was changed
    // in transit is reported as such whatever the key.
    if (!crypto_utils::ConstantEqual(crypto_utils::SHA256Str(ciphertext), expected_hash)) {
      return ErrorDesc(1, "Decryption failed, piece hash doesn't match");
    }
    jexobox::util::check_size(entry.piece_key.size(), cake_aes::Key().size(),
                              "from_vector: SecretKey k", jexobox::util::ThrowIf::kNotEqual);
    PieceKey key;
    std::copy(entry.piece_key.begin(), entry.piece_key.end(), key.bytes.begin());
    // Whole-stream decryption: plaintext comes back only once every chunk
    // and the end of the stream have been authenticated.
    return cake_aes::decrypt(key.bytes, ciphertext);
  });
}

}  // namespace jexobase::jxmail
