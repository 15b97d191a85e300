#include "email/piece_decrypter.h"

#include <stdexcept>
#include <utility>

namespace jexobase::jxmail {

PieceDecrypter::PieceDecrypter(
    email_crypto::Manifest manifest, NormalizedJxmailAddress sender,
    NormalizedJxmailAddress signer_address, EntityResolution claimed_signer_resolution,
    EntityResolution current_signer_resolution,
    std::unordered_map<std::string, EntityResolution> verified_recipient_resolutions,
    std::optional<KeyValidity> signing_key_validity, bool signer_is_not_delegate)
    : manifest_(std::move(manifest)),
      sender_(std::move(sender)),
      signer_address_(std::move(signer_address)),
      claimed_signer_resolution_(std::move(claimed_signer_resolution)),
      current_signer_resolution_(std::move(current_signer_resolution)),
      verified_recipient_resolutions_(std::move(verified_recipient_resolutions)),
      signing_key_validity_(signing_key_validity),
      signer_is_not_delegate_(signer_is_not_delegate) {}

PieceDecrypter::~PieceDecrypter() = default;

std::size_t PieceDecrypter::Size() const { return manifest_.entries_size(); }

std::vector<ManifestEntry> PieceDecrypter::GetManifestEntries() const {
  throw std::logic_error("GetManifestEntries: not built yet");
}

EmailVerification PieceDecrypter::VerificationStatus() const { return EmailVerification{}; }

std::string PieceDecrypter::DecryptAndVerifyByIndex(int32_t, const std::string&) const {
  throw std::logic_error("DecryptAndVerifyByIndex: not built yet");
}

std::string PieceDecrypter::DecryptAndVerifyByHash(const std::array<uint8_t, 32>&,
                                                   const std::string&) const {
  throw std::logic_error("DecryptAndVerifyByHash: not built yet");
}

std::unique_ptr<PieceDecrypter> CreatePieceDecrypter(const std::string&,
                                                     const NormalizedJxmailAddress&,
                                                     const std::vector<EmailEntity>&,
                                                     const std::optional<EmailEntity>&,
                                                     const EmailEntityWithSecrets&,
                                                     const std::string&, const DecryptOptions&) {
  throw std::logic_error("CreatePieceDecrypter: not built yet");
}

}  // namespace jexobase::jxmail
