#include "support/recording_jxmail_app.h"

namespace jexobase::testing {
namespace {

// A user-setting answer keeps its setting type beside the result.
template <typename T>
RecordedCall SettingAnswer(std::string op, std::string const& call_id, jxmail::UserSettingType type,
                           ErrorOrResult<T> const& result) {
  RecordedCall call{std::move(op), {call_id}, std::nullopt, {}};
  if (result.is_result()) {
    call.value = std::make_pair(type, result.get_result());
  } else {
    call.error = result.get_error();
    call.value = std::make_pair(type, T{});
  }
  return call;
}

}  // namespace

void RecordingJxmailApp::SendIPCMessage(std::string const& message) {
  log_.Add({"SendIPCMessage", {}, std::nullopt, message});
}

void RecordingJxmailApp::OnManifestCreated(std::string const& call_id,
                                           ErrorOrResult<std::string> const& result) {
  log_.AddAnswer("OnManifestCreated", {call_id}, result);
}

void RecordingJxmailApp::OnOpenDecrypterSession(std::string const& call_id,
                                                ErrorOrResult<std::uint64_t> const& result) {
  log_.AddAnswer("OnOpenDecrypterSession", {call_id}, result);
}

void RecordingJxmailApp::OnOpenDecrypterSessionV2(
    std::string const& call_id,
    ErrorOrResult<std::uint64_t, jxmail::OnOpenDecrypterSessionV2Error> const& result) {
  log_.AddAnswer("OnOpenDecrypterSessionV2", {call_id}, result);
}

void RecordingJxmailApp::OnHasIdentityByEmail(
    std::string const& call_id, ErrorOrResult<jxmail::EmailIdentityResponse> const& result) {
  log_.AddAnswer("OnHasIdentityByEmail", {call_id}, result);
}

void RecordingJxmailApp::OnHasIdentityByEmailBatch(
    std::string const& call_id,
    ErrorOrResult<std::vector<jxmail::EmailIdentityResponse>> const& result) {
  log_.AddAnswer("OnHasIdentityByEmailBatch", {call_id}, result);
}

void RecordingJxmailApp::OnLabelEncrypted(std::string const& call_id,
                                          ErrorOrResult<std::string> const& result) {
  log_.AddAnswer("OnLabelEncrypted", {call_id}, result);
}

void RecordingJxmailApp::OnLabelDecrypted(
    std::string const& call_id, ErrorOrResult<jxmail::MetadataDecryptionResponse> const& result) {
  log_.AddAnswer("OnLabelDecrypted", {call_id}, result);
}

void RecordingJxmailApp::OnUserSettingEncrypted(std::string const& call_id,
                                                jxmail::UserSettingType const& type,
                                                ErrorOrResult<std::string> const& result) {
  log_.Add(SettingAnswer("OnUserSettingEncrypted", call_id, type, result));
}

void RecordingJxmailApp::OnUserSettingDecrypted(
    std::string const& call_id, jxmail::UserSettingType const& type,
    ErrorOrResult<jxmail::MetadataDecryptionResponse> const& result) {
  log_.Add(SettingAnswer("OnUserSettingDecrypted", call_id, type, result));
}

void RecordingJxmailApp::OnSubjectEncrypted(std::string const& call_id,
                                            ErrorOrResult<std::string> const& result) {
  log_.AddAnswer("OnSubjectEncrypted", {call_id}, result);
}

void RecordingJxmailApp::OnSubjectDecrypted(
    std::string const& call_id, ErrorOrResult<jxmail::MetadataDecryptionResponse> const& result) {
  log_.AddAnswer("OnSubjectDecrypted", {call_id}, result);
}

void RecordingJxmailApp::FingerprintChanged(std::string const& call_id,
                                            std::vector<jxmail::FingerprintChange> const& changes) {
  log_.Add({"FingerprintChanged", {call_id}, std::nullopt, changes});
}

void RecordingJxmailApp::NeedDeviceApproval(std::string const& call_id,
                                            jxmail::NeedDeviceApprovalResponse const& response) {
  log_.Add({"NeedDeviceApproval", {call_id}, std::nullopt, response});
}

void RecordingJxmailApp::OnFingerprintVerified(std::string const& call_id,
                                               ErrorOrResult<std::nullptr_t> const& result) {
  log_.AddAnswer("OnFingerprintVerified", {call_id}, result);
}

void RecordingJxmailApp::NotifyUserKeys(std::string const& call_id,
                                        ErrorOrResult<jxmail::UserKeysAtSeqno> const& result) {
  log_.AddAnswer("NotifyUserKeys", {call_id}, result);
}

void RecordingJxmailApp::NotifyDeviceApproved() {
  log_.Add({"NotifyDeviceApproved", {}, std::nullopt, {}});
}

}  // namespace jexobase::testing
