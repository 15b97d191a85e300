#pragma once

// For tests only: the session calls of a server-side decrypter of
// password-protected mail, plus opening a session from a password entry.

#include <cstdint>
#include <string>

#include "api/i_decrypter_session_provider.h"
#include "core/error_or_result.h"
#include "core/export.h"
#include "email/external_password_entry.h"

namespace jexobase::jxmailsrv::jxmail_testing {

class JEXOBASE_EXPORT IMockPasswordDecrypter : public jxmail::IDecrypterSessionProvider {
 public:
  ~IMockPasswordDecrypter() override;

  // The id of the new session that reads `entry`'s manifest as
  // `reader_email_address`.
  virtual ErrorOrResult<std::uint64_t> OpenDecrypterSession(const std::string& reader_email_address,
                                                            const ExternalPasswordEntry& entry) = 0;
};

}  // namespace jexobase::jxmailsrv::jxmail_testing
