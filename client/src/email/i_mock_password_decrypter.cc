#include "email/i_mock_password_decrypter.h"

namespace jexobase::jxmailsrv::jxmail_testing {

IMockPasswordDecrypter::~IMockPasswordDecrypter() = default;

}  // namespace jexobase::jxmailsrv::jxmail_testing
