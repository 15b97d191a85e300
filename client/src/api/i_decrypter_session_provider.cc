#include "api/i_decrypter_session_provider.h"

#include "core/jexobase_throw_error.h"

namespace jexobase::jxmail {

IDecrypterSessionProvider::~IDecrypterSessionProvider() = default;

ErrorOrResult<std::uint64_t> IDecrypterSessionProvider::Size(std::uint64_t) const {
  jexobase_throw_error("IDecrypterSessionProvider::Size not implemented");
}

ErrorOrResult<EmailVerification> IDecrypterSessionProvider::VerificationStatus(
    std::uint64_t) const {
  jexobase_throw_error("IDecrypterSessionProvider::VerificationStatus not implemented");
}

ErrorOrResult<std::vector<ManifestEntry>> IDecrypterSessionProvider::GetManifestEntries(
    std::uint64_t) const {
  jexobase_throw_error("IDecrypterSessionProvider::GetManifestEntries not implemented");
}

ErrorOrResult<std::string> IDecrypterSessionProvider::DecryptAndVerifyByIndex(
    std::uint64_t, int, std::string const&) const {
  jexobase_throw_error("IDecrypterSessionProvider::DecryptAndVerifyByIndex not implemented");
}

ErrorOrResult<std::string> IDecrypterSessionProvider::DecryptAndVerifyByHash(
    std::uint64_t, std::array<std::uint8_t, 32> const&, std::string const&) const {
  jexobase_throw_error("IDecrypterSessionProvider::DecryptAndVerifyByHash not implemented");
}

void IDecrypterSessionProvider::CloseDecrypterSession(std::uint64_t) {
  jexobase_throw_error("IDecrypterSessionProvider::CloseDecrypterSession not implemented");
}

}  // namespace jexobase::jxmail
