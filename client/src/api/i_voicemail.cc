#include "api/i_voicemail.h"

#include "core/jexobase_throw_error.h"

namespace jexobase::voicemail {

IVoicemail::~IVoicemail() = default;

ErrorOrResult<std::nullptr_t> IVoicemail::Init(IVoicemailApp*) {
  jexobase_throw_error("Init not implemented");
}

void IVoicemail::InitUserPersistentAuth(InitUserPersistentAuthOptions const&) {
  jexobase_throw_error("InitUserPersistentAuth not implemented");
}

bool IVoicemail::InitUserPersistentAuthComplete() {
  jexobase_throw_error("InitUserPersistentAuthComplete not implemented");
}

void IVoicemail::OpenDecryptionSession(std::string const&, std::string const&) {
  jexobase_throw_error("OpenDecryptionSession not implemented");
}

void IVoicemail::ReadPlaintext(std::string const&, std::string const&, std::uint64_t,
                               std::uint64_t) {
  jexobase_throw_error("ReadPlaintext not implemented");
}

ErrorOrResult<std::nullptr_t> IVoicemail::CancelReadPlaintext(std::string const&,
                                                              std::string const&) {
  jexobase_throw_error("CancelReadPlaintext not implemented");
}

ErrorOrResult<std::nullptr_t> IVoicemail::OnReadCiphertext(std::string const&, std::string const&,
                                                           bool, std::string const&) {
  jexobase_throw_error("OnReadCiphertext not implemented");
}

void IVoicemail::GetPlaintextLength(std::string const&, std::string const&) {
  jexobase_throw_error("GetPlaintextLength not implemented");
}

void IVoicemail::GetCiphertextRange(std::string const&, std::string const&, std::uint64_t,
                                    std::uint64_t) {
  jexobase_throw_error("GetCiphertextRange not implemented");
}

ErrorOrResult<std::nullptr_t> IVoicemail::CloseDecryptionSession(std::string const&) {
  jexobase_throw_error("CloseDecryptionSession not implemented");
}

void IVoicemail::CanDecrypt(std::string const&, CanDecryptRequest const&) {
  jexobase_throw_error("CanDecrypt not implemented");
}

}  // namespace jexobase::voicemail
