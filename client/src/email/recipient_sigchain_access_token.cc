#include "email/recipient_sigchain_access_token.h"

#include <exception>
#include <string>

#include "core/client_exception.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {

namespace {

constexpr auto kTokenVerificationFailed = static_cast<InternalErrorExtendedCode>(74);

void verify_token_signature(const jexobox::signing::PublicKey& signing_public_key,
                            const email_crypto::RecipientSigchainAccessTokenTransport& token) {
  const std::array<uint8_t, 32> digest = WoofDigest(token.sigmat());
  jexobox::signing::DetachedSig signature;
  jexobox::util::check_length_and_copy(signature, token.signature().sig(),
                                       "from_string: DetachedSig k");
  SigningKeyVerifyingOnly(signing_public_key)
      .Verify(CtxEmailRecipientSigchainAccessToken, digest, signature);
}

}  // namespace

email_crypto::RecipientSigchainAccessTokenTransport make_recipient_sigchain_access_token(
    const email_crypto::EntityID& signer_id, const SigningKeyPair& key_pair,
    const email_crypto::EntityID& recipient_id,
    const std::array<uint8_t, 32>& manifest_ciphertext_hash,
    const raradiver::v1::HistoryTreeRoot& jtt_root) {
  email_crypto::RecipientSigchainAccessTokenTransport token;
  email_crypto::RecipientSigchainAccessTokenSigmat* sigmat = token.mutable_sigmat();
  *sigmat->mutable_signer_id() = signer_id;
  sigmat->mutable_public_signing_key()->set_key(containerToProtoBytes(key_pair.PublicKey()));
  *sigmat->mutable_recipient_id() = recipient_id;
  sigmat->mutable_manifest_ciphertext_hash()->set_hash(
      containerToProtoBytes(manifest_ciphertext_hash));
  *sigmat->mutable_jtt_root() = jtt_root;
  const jexobox::signing::DetachedSig signature =
      key_pair.Sign(CtxEmailRecipientSigchainAccessToken, WoofDigest(*sigmat));
  token.mutable_signature()->set_sig(containerToProtoBytes(signature));
  return token;
}

void verify_recipient_sigchain_access_token(
    const jexobox::signing::PublicKey& signing_public_key,
    const email_crypto::RecipientSigchainAccessTokenTransport& token) {
  const std::string prefix = std::string(__func__) + ": ";
  try {
    verify_token_signature(signing_public_key, token);
  } catch (const ClientException& e) {
    throw ClientException(e.get_error_code(), prefix + e.get_error_msg(), e.get_ext_code());
  } catch (const std::exception& e) {
    throw ClientException(1, prefix + e.what(), kTokenVerificationFailed);
  }
}

}  // namespace jexobase::jxmail
