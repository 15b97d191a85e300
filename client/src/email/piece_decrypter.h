#pragma once

// One opened received message: its decrypted manifest (with every piece key)
// and what the verdict on it is computed from. It answers without further
// key lookups and never changes once made, so any number of threads may read
// it at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/email_verification.h"
#include "api/key_validity.h"
#include "api/manifest_entry.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase::jxmail {

// The recipients a signed commitment covers, by address, and whether it
// covers every recipient box: a box it leaves out counts as not end to end.
// `unbound` marks a sender's copy whose commitment its storer can recompute:
// it covers no one, and only a flag the writer signed can make the copy end
// to end.
struct VerifiedRecipients {
  std::unordered_map<std::string, EntityResolution> resolutions;
  bool every_box = true;
  bool unbound = false;
};

class PieceDecrypter {
 public:
  // `signer_address` is empty and `signing_key_validity` absent for an
  // unsigned message.
  PieceDecrypter(email_crypto::Manifest manifest, NormalizedJxmailAddress sender,
                 NormalizedJxmailAddress signer_address, EntityResolution claimed_signer_resolution,
                 EntityResolution current_signer_resolution, VerifiedRecipients verified_recipients,
                 std::optional<KeyValidity> signing_key_validity, bool signer_is_not_delegate);
  PieceDecrypter(const PieceDecrypter&) = delete;
  PieceDecrypter& operator=(const PieceDecrypter&) = delete;
  // Wipes the piece keys.
  ~PieceDecrypter();

  // The number of pieces the manifest lists.
  std::size_t Size() const;
  // One entry per piece, in manifest order; a hash that is not 32 bytes
  // throws.
  std::vector<ManifestEntry> GetManifestEntries() const;
  // Computed afresh on every call; never FATAL.
  EmailVerification VerificationStatus() const;
  // The plaintext of piece `index` (0-based), after checking that
  // `ciphertext` is the one the manifest names.
  std::string DecryptAndVerifyByIndex(int32_t index, const std::string& ciphertext) const;
  // The plaintext of the first piece whose manifest hash is `hash`.
  std::string DecryptAndVerifyByHash(const std::array<uint8_t, 32>& hash,
                                     const std::string& ciphertext) const;

 private:
  email_crypto::Manifest manifest_;
  NormalizedJxmailAddress sender_;
  NormalizedJxmailAddress signer_address_;
  EntityResolution claimed_signer_resolution_;
  EntityResolution current_signer_resolution_;
  VerifiedRecipients verified_recipients_;
  std::optional<KeyValidity> signing_key_validity_;
  bool signer_is_not_delegate_;
};

// Validates `manifest_transport`, opens the first recipient box that names
// `reader`, checks the signer's signature over it and decrypts the manifest.
// `signer` is present exactly when the message is signed; `sender_entities`
// is what the key finder returned for `sender`. Throws on the first failure;
// nothing is logged.
std::unique_ptr<PieceDecrypter> CreatePieceDecrypter(
    const std::string& manifest_transport, const NormalizedJxmailAddress& sender,
    const std::vector<EmailEntity>& sender_entities, const std::optional<EmailEntity>& signer,
    const EmailEntityWithSecrets& reader, const std::string& bcc_header,
    const DecryptOptions& options);

}  // namespace jexobase::jxmail
