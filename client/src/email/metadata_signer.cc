#include "email/metadata_signer.h"

#include "core/client_exception.h"

namespace jexobase::jxmail {
namespace {

constexpr auto kNoSigner = static_cast<InternalErrorExtendedCode>(73);

}  // namespace

std::pair<NormalizedJxmailAddress, JBDeviceID> extract_metadata_signer(
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport) {
  if (transport.ciphertexts().empty()) {
    throw ClientException(1, "extract_metadata_signer: unable to parse sender from empty payload",
                          kNoSigner);
  }
  const auto& sigmat = transport.ciphertexts(0).sigmat_transport();
  return {NormalizedJxmailAddress(sigmat.signer_email().email()),
          JBDeviceID(sigmat.signer_kid().device_id())};
}

}  // namespace jexobase::jxmail
