#pragma once

// For tests only. A stand-in for the server that reads password-protected
// mail for outside recipients: it opens a manifest from a password entry
// without any key lookup. Its SIGNED verdict means only that the manifest is
// signed by the key the manifest itself names: the signer is never checked
// against a signature chain. No locking: one thread at a time.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "api/manifest_entry.h"
#include "core/error_or_result.h"
#include "core/export.h"
#include "email/external_password_entry.h"
#include "email/i_mock_password_decrypter.h"

namespace jexobase::jxmail {
class PieceDecrypter;
}

namespace jexobase::jxmailsrv::jxmail_testing {

class JEXOBASE_EXPORT MockPasswordDecrypter : public IMockPasswordDecrypter {
 public:
  MockPasswordDecrypter();
  MockPasswordDecrypter(const MockPasswordDecrypter&) = delete;
  MockPasswordDecrypter& operator=(const MockPasswordDecrypter&) = delete;
  ~MockPasswordDecrypter() override;

  ErrorOrResult<std::uint64_t> Size(std::uint64_t session_id) const override;
  ErrorOrResult<jxmail::EmailVerification> VerificationStatus(
      std::uint64_t session_id) const override;
  ErrorOrResult<std::vector<jxmail::ManifestEntry>> GetManifestEntries(
      std::uint64_t session_id) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByIndex(std::uint64_t session_id, int index,
                                                     std::string const& ciphertext) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByHash(
      std::uint64_t session_id, std::array<std::uint8_t, 32> const& ciphertext_hash,
      std::string const& ciphertext) const override;
  // An unknown id is ignored.
  void CloseDecrypterSession(std::uint64_t session_id) override;

  // The signer is the one the manifest claims; the reader holds only the
  // entry's seed. The entry's recipient sig hash must equal the binding of
  // the reader's box before anything is opened. A failed open uses no id.
  ErrorOrResult<std::uint64_t> OpenDecrypterSession(const std::string& reader_email_address,
                                                    const ExternalPasswordEntry& entry) override;

 private:
  std::uint64_t makeDecrypterSession(std::unique_ptr<jxmail::PieceDecrypter> decrypter);
  // ClientException 1 for an unknown id.
  const jxmail::PieceDecrypter& getDecrypter(std::uint64_t session_id) const;

  std::map<std::uint64_t, std::unique_ptr<jxmail::PieceDecrypter>> sessions_;
  // The first session gets id 1.
  std::uint64_t last_session_id_ = 0;
};

}  // namespace jexobase::jxmailsrv::jxmail_testing
