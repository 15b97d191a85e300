#include "sigchain/sigchain_token.h"

#include "core/hex.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/key_derivation.h"

namespace jexobase::sigchain_utils {

raradiver::v1::SigchainToken make_sigchain_token(const raradiver::v1::SigchainToken_TokenType& type,
                                                 const std::string& token) {
  raradiver::v1::SigchainToken out;
  out.set_token(token);
  out.set_type(type);
  return out;
}

std::string derive_meeting_sigchain_access_token(
    const client::DeviceKeyAnnouncement& announcement) {
  const auto key = jexobox::encryption::symmetric::derive_key(
      announcement.server_signature(), CtxSharedServerKDFSigchainAccessToken,
      std::array<uint8_t, 32>{});
  return hexEncodeUnchecked(std::string(key.begin(), key.end()));
}

}  // namespace jexobase::sigchain_utils
