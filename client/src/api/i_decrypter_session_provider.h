#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "api/manifest_entry.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase::jxmail {

// Synchronous access to an open decrypter session, named by the id the
// host received when it opened the session.
class JEXOBASE_EXPORT IDecrypterSessionProvider {
 public:
  virtual ~IDecrypterSessionProvider();
  // The number of pieces.
  virtual ErrorOrResult<std::uint64_t> Size(std::uint64_t session_id) const;
  virtual ErrorOrResult<EmailVerification> VerificationStatus(std::uint64_t session_id) const;
  virtual ErrorOrResult<std::vector<ManifestEntry>> GetManifestEntries(
      std::uint64_t session_id) const;
  virtual ErrorOrResult<std::string> DecryptAndVerifyByIndex(std::uint64_t session_id, int index,
                                                             std::string const& ciphertext) const;
  virtual ErrorOrResult<std::string> DecryptAndVerifyByHash(
      std::uint64_t session_id, std::array<std::uint8_t, 32> const& ciphertext_hash,
      std::string const& ciphertext) const;
  virtual void CloseDecrypterSession(std::uint64_t session_id);
};

}  // namespace jexobase::jxmail
