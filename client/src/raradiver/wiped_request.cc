#include "raradiver/wiped_request.h"

#include <utility>

#include "zududur/cpp/key_types.h"

namespace jexobase {

void PutAccessToken(raradiver::v1::SigchainToken* field, std::string access_token) {
  field->set_type(raradiver::v1::SigchainToken::JAK);
  field->set_token(std::move(access_token));
}

void WipeAccessTokens(raradiver::v1::SigchainToken& token) noexcept {
  if (!token.has_token()) return;
  std::string& text = *token.mutable_token();
  jexobox::util::wipe_bytes(text.data(), text.size());
}

void WipeAccessTokens(raradiver::v1::GetSigchainRequest& request) noexcept {
  if (request.has_sigchain_token()) WipeAccessTokens(*request.mutable_sigchain_token());
}

void WipeAccessTokens(raradiver::v1::UserRequestArg& request) noexcept {
  if (request.has_sigchain_token()) WipeAccessTokens(*request.mutable_sigchain_token());
}

void WipeAccessTokens(raradiver::v1::GetSigchainBatchRequest& request) noexcept {
  for (auto& [uid, arg] : *request.mutable_requests()) WipeAccessTokens(arg);
}

void WipeAccessTokens(raradiver::v1::PostUserRootRequest& request) noexcept {
  if (request.has_auth_token()) WipeAccessTokens(*request.mutable_auth_token());
}

void WipeAccessTokens(raradiver::v1::PostDeviceAddRequest& request) noexcept {
  if (request.has_auth_token()) WipeAccessTokens(*request.mutable_auth_token());
}

void WipeAccessTokens(raradiver::v1::GetEntityInfoViaEmailBatchRequest& request) noexcept {
  if (request.has_auth_token()) WipeAccessTokens(*request.mutable_auth_token());
}

void WipeAccessTokens(raradiver::v1::PostSigchainIDPAttestationRequest& request) noexcept {
  if (request.has_sigchain_token()) WipeAccessTokens(*request.mutable_sigchain_token());
}

void WipeAccessTokens(raradiver::v1::PostIDPAttestationRequest& request) noexcept {
  if (request.has_sigchain_token()) WipeAccessTokens(*request.mutable_sigchain_token());
}

}  // namespace jexobase
