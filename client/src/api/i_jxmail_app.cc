#include "api/i_jxmail_app.h"

#include "core/jexobase_throw_error.h"

namespace jexobase::jxmail {

IJxmailApp::~IJxmailApp() = default;

void IJxmailApp::OnManifestCreated(std::string const&, ErrorOrResult<std::string> const&) {}

void IJxmailApp::OnOpenDecrypterSession(std::string const&, ErrorOrResult<std::uint64_t> const&) {}

void IJxmailApp::OnOpenDecrypterSessionV2(
    std::string const&, ErrorOrResult<std::uint64_t, OnOpenDecrypterSessionV2Error> const&) {}

void IJxmailApp::OnHasIdentityByEmail(std::string const&,
                                      ErrorOrResult<EmailIdentityResponse> const&) {}

void IJxmailApp::OnHasIdentityByEmailBatch(
    std::string const&, ErrorOrResult<std::vector<EmailIdentityResponse>> const&) {}

void IJxmailApp::OnLabelEncrypted(std::string const&, ErrorOrResult<std::string> const&) {}

void IJxmailApp::OnLabelDecrypted(std::string const&,
                                  ErrorOrResult<MetadataDecryptionResponse> const&) {}

void IJxmailApp::OnUserSettingEncrypted(std::string const&, UserSettingType const&,
                                        ErrorOrResult<std::string> const&) {}

void IJxmailApp::OnUserSettingDecrypted(std::string const&, UserSettingType const&,
                                        ErrorOrResult<MetadataDecryptionResponse> const&) {}

void IJxmailApp::OnSubjectEncrypted(std::string const&, ErrorOrResult<std::string> const&) {}

void IJxmailApp::OnSubjectDecrypted(std::string const&,
                                    ErrorOrResult<MetadataDecryptionResponse> const&) {}

void IJxmailApp::FingerprintChanged(std::string const&, std::vector<FingerprintChange> const&) {
  jexobase_throw_error("IJxmailApp::FingerprintChanged not implemented");
}

void IJxmailApp::NeedDeviceApproval(std::string const&, NeedDeviceApprovalResponse const&) {
  jexobase_throw_error("IJxmailApp::NeedDeviceApproval not implemented");
}

void IJxmailApp::OnFingerprintVerified(std::string const&, ErrorOrResult<std::nullptr_t> const&) {}

void IJxmailApp::NotifyUserKeys(std::string const&, ErrorOrResult<UserKeysAtSeqno> const&) {}

void IJxmailApp::NotifyDeviceApproved() {}

}  // namespace jexobase::jxmail
