/*
 * Encrypts and decrypts single pieces synchronously, each under its own key. EncryptPiece returns
 * the ciphertext with a ManifestEntry holding the fresh key and the ciphertext's hash, and
 * DecryptPiece needs that same entry to open it. Both first require an initialized, authenticated
 * library and then do their work inside runWithCatch.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/entry_call.h"
#include "core/run_with_catch.h"
#include "email/cake_key.h"
#include "email/jxmail.h"
#include "email/piece_opening.h"
#include "runtime/global_context.h"
#include "runtime/library_uninitialized_error.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/key_derivation.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/size_checks.h"

namespace jexobase::jxmail {
ErrorOrResult<std::pair<ManifestEntry, std::string>> Jxmail::EncryptPiece(
    std::string const& plaintext) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return runWithCatch<std::pair<ManifestEntry, std::string>>("EncryptPiece", [&] {
    GCtx()->CheckMinManifestVersion();
    jexobox::encryption::symmetric::SecretKey const generated =
        jexobox::encryption::symmetric::generate_key();
    CakeKey key;
    std::copy(generated.begin(), generated.end(), key.bytes.begin());
    std::string ciphertext = cake_aes::encrypt(key.bytes, plaintext);
    // The hash covers the ciphertext, not the plaintext, because DecryptPiece passes it to
    // open_piece next to the ciphertext.
    std::string const hash = crypto_utils::SHA256Str(ciphertext);
    ManifestEntry entry;
    entry.piece_key.assign(generated.begin(), generated.end());
    // SHA-256 gives 32 bytes, so ciphertext_hash must have room for 32.
    std::copy(hash.begin(), hash.end(), entry.ciphertext_hash.begin());
    return std::make_pair(std::move(entry), std::move(ciphertext));
  });
}

ErrorOrResult<std::string> Jxmail::DecryptPiece(ManifestEntry const& entry,
                                                std::string const& ciphertext) {
  const EntryCall call(lifecycle());
  if (!isInitedAndAuthed()) return library_uninitialized_error();
  return runWithCatch<std::string>("DecryptPiece", [&]() -> ErrorOrResult<std::string> {
    GCtx()->CheckMinManifestVersion();
    auto opened = open_piece(entry.ciphertext_hash, entry.piece_key, ciphertext);
    // A mismatched hash is answered with code 1. For the other failure check_size is expected to
    // throw on the wrong key length; otherwise std::get below would throw std::bad_variant_access,
    // as opened holds no string.
    if (auto const* failure = std::get_if<PieceOpeningFailure>(&opened)) {
      if (*failure == PieceOpeningFailure::HASH_MISMATCH) {
        return ErrorDesc(1, "Decryption failed, piece hash doesn't match");
      }
      // Only the key's length is left: the toolkit's size check names it.
      jexobox::util::check_size(entry.piece_key.size(), cake_aes::Key().size(),
                                "from_vector: SecretKey k", jexobox::util::ThrowIf::kNotEqual);
    }
    return std::get<std::string>(std::move(opened));
  });
}

}  // namespace jexobase::jxmail
