#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/i_jxmail_app.h"
#include "support/recording_app_common.h"

namespace jexobase::testing {

// The e-mail library's host app, recording every callback under its own
// name with the call id as ids[0]: answers with their result or error (the
// user-setting answers with a std::pair of the setting type and the result
// as the value), FingerprintChanged and NeedDeviceApproval with their
// argument, "SendIPCMessage" with the bytes. IPC is reported as unsupported
// unless told otherwise.
class RecordingJxmailApp : public jxmail::IJxmailApp, public RecordingAppCommon {
 public:
  void SendIPCMessage(std::string const& message) override;
  bool IPCSupported() override { return ipc_supported; }

  void OnManifestCreated(std::string const& call_id,
                         ErrorOrResult<std::string> const& result) override;
  void OnOpenDecrypterSession(std::string const& call_id,
                              ErrorOrResult<std::uint64_t> const& result) override;
  void OnOpenDecrypterSessionV2(
      std::string const& call_id,
      ErrorOrResult<std::uint64_t, jxmail::OnOpenDecrypterSessionV2Error> const& result) override;
  void OnHasIdentityByEmail(std::string const& call_id,
                            ErrorOrResult<jxmail::EmailIdentityResponse> const& result) override;
  void OnHasIdentityByEmailBatch(
      std::string const& call_id,
      ErrorOrResult<std::vector<jxmail::EmailIdentityResponse>> const& result) override;
  void OnLabelEncrypted(std::string const& call_id,
                        ErrorOrResult<std::string> const& result) override;
  void OnLabelDecrypted(std::string const& call_id,
                        ErrorOrResult<jxmail::MetadataDecryptionResponse> const& result) override;
  void OnUserSettingEncrypted(std::string const& call_id, jxmail::UserSettingType const& type,
                              ErrorOrResult<std::string> const& result) override;
  void OnUserSettingDecrypted(
      std::string const& call_id, jxmail::UserSettingType const& type,
      ErrorOrResult<jxmail::MetadataDecryptionResponse> const& result) override;
  void OnSubjectEncrypted(std::string const& call_id,
                          ErrorOrResult<std::string> const& result) override;
  void OnSubjectDecrypted(std::string const& call_id,
                          ErrorOrResult<jxmail::MetadataDecryptionResponse> const& result) override;
  void FingerprintChanged(std::string const& call_id,
                          std::vector<jxmail::FingerprintChange> const& changes) override;
  void NeedDeviceApproval(std::string const& call_id,
                          jxmail::NeedDeviceApprovalResponse const& response) override;
  void OnFingerprintVerified(std::string const& call_id,
                             ErrorOrResult<std::nullptr_t> const& result) override;
  void NotifyUserKeys(std::string const& call_id,
                      ErrorOrResult<jxmail::UserKeysAtSeqno> const& result) override;
  void NotifyDeviceApproved() override;

  bool ipc_supported = false;
};

}  // namespace jexobase::testing
