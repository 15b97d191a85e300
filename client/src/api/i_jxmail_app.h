#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/email_identity_response.h"
#include "api/fingerprint_change.h"
#include "api/i_app_common.h"
#include "api/i_app_ipc.h"
#include "api/metadata_decryption_response.h"
#include "api/need_device_approval_response.h"
#include "api/on_open_decrypter_session_v2_error.h"
#include "api/user_keys_at_seqno.h"
#include "api/user_setting_type.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase::jxmail {

// The host object of the e-mail library: the answers of IJxmail's
// asynchronous calls (same call id) and its notifications, all on the host's
// main thread. FingerprintChanged and NeedDeviceApproval are sent in normal
// operation and have throwing defaults, so a host must override both.
class JEXOBASE_EXPORT IJxmailApp : public virtual IAppCommon, public virtual IAppIPC {
 public:
  ~IJxmailApp() override;

  virtual void OnManifestCreated(std::string const& call_id,
                                 ErrorOrResult<std::string> const& result);
  virtual void OnOpenDecrypterSession(std::string const& call_id,
                                      ErrorOrResult<std::uint64_t> const& result);
  virtual void OnOpenDecrypterSessionV2(
      std::string const& call_id,
      ErrorOrResult<std::uint64_t, OnOpenDecrypterSessionV2Error> const& result);
  virtual void OnHasIdentityByEmail(std::string const& call_id,
                                    ErrorOrResult<EmailIdentityResponse> const& result);
  virtual void OnHasIdentityByEmailBatch(
      std::string const& call_id, ErrorOrResult<std::vector<EmailIdentityResponse>> const& result);
  virtual void OnLabelEncrypted(std::string const& call_id,
                                ErrorOrResult<std::string> const& result);
  virtual void OnLabelDecrypted(std::string const& call_id,
                                ErrorOrResult<MetadataDecryptionResponse> const& result);
  virtual void OnUserSettingEncrypted(std::string const& call_id, UserSettingType const& type,
                                      ErrorOrResult<std::string> const& result);
  virtual void OnUserSettingDecrypted(std::string const& call_id, UserSettingType const& type,
                                      ErrorOrResult<MetadataDecryptionResponse> const& result);
  virtual void OnSubjectEncrypted(std::string const& call_id,
                                  ErrorOrResult<std::string> const& result);
  // The subject and its verified signer, whom the host compares with the
  // mail's sender: any user may sign the subject of a mail it sent.
  virtual void OnSubjectDecrypted(std::string const& call_id,
                                  ErrorOrResult<MetadataDecryptionResponse> const& result);
  // Recipients' key fingerprints changed while a manifest was created or
  // metadata encrypted.
  virtual void FingerprintChanged(std::string const& call_id,
                                  std::vector<FingerprintChange> const& changes);
  // This device must be approved first.
  virtual void NeedDeviceApproval(std::string const& call_id,
                                  NeedDeviceApprovalResponse const& response);
  virtual void OnFingerprintVerified(std::string const& call_id,
                                     ErrorOrResult<std::nullptr_t> const& result);
  virtual void NotifyUserKeys(std::string const& call_id,
                              ErrorOrResult<UserKeysAtSeqno> const& result);
  virtual void NotifyDeviceApproved();
};

}  // namespace jexobase::jxmail
