#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/can_decrypt_request.h"
#include "api/i_jb_common_handler.h"
#include "api/i_voicemail_app.h"
#include "api/init_user_persistent_auth_options.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase::voicemail {

// The voicemail library object, made by IService::CreateVoicemail. A
// decryption session, named by the host's session id, lives from
// OpenDecryptionSession to CloseDecryptionSession.
class JEXOBASE_EXPORT IVoicemail : public IJbCommonHandler {
 public:
  ~IVoicemail() override;

  // The common forms stay callable beside the shorter overloads below.
  using IJbCommonHandler::InitUserPersistentAuth;
  using IJbCommonHandler::InitUserPersistentAuthComplete;

  virtual ErrorOrResult<std::nullptr_t> Init(IVoicemailApp* app);
  virtual void InitUserPersistentAuth(InitUserPersistentAuthOptions const& options);
  virtual bool InitUserPersistentAuthComplete();
  // Answers OnOpenDecryptionSession.
  virtual void OpenDecryptionSession(std::string const& session_id, std::string const& manifest);
  // Answers OnReadPlaintext.
  virtual void ReadPlaintext(std::string const& session_id, std::string const& call_id,
                             std::uint64_t offset, std::uint64_t length);
  virtual ErrorOrResult<std::nullptr_t> CancelReadPlaintext(std::string const& session_id,
                                                            std::string const& call_id);
  // The host's answer to IVoicemailApp::ReadCiphertext.
  virtual ErrorOrResult<std::nullptr_t> OnReadCiphertext(std::string const& session_id,
                                                         std::string const& call_id, bool success,
                                                         std::string const& ciphertext);
  // Answers OnGetPlaintextLength.
  virtual void GetPlaintextLength(std::string const& session_id, std::string const& call_id);
  // Answers OnGetCiphertextRange.
  virtual void GetCiphertextRange(std::string const& session_id, std::string const& call_id,
                                  std::uint64_t offset, std::uint64_t length);
  virtual ErrorOrResult<std::nullptr_t> CloseDecryptionSession(std::string const& session_id);
  // Answers OnCanDecrypt.
  virtual void CanDecrypt(std::string const& call_id, CanDecryptRequest const& request);
};

}  // namespace jexobase::voicemail

namespace jexobase {

// Ends an object made by IService::CreateVoicemail: uninitialises it, then
// deletes it. Null is ignored.
JEXOBASE_EXPORT void DestroyVoicemail(voicemail::IVoicemail* voicemail);

}  // namespace jexobase
