#include "api/i_jxmail.h"

#include "core/jexobase_throw_error.h"

namespace jexobase::jxmail {

IJxmail::~IJxmail() = default;

void IJxmail::Init(IJxmailApp*, ISecretStore*) { jexobase_throw_error("Init not implemented"); }

ErrorOrResult<std::pair<ManifestEntry, std::string>> IJxmail::EncryptPiece(std::string const&) {
  jexobase_throw_error("EncryptPiece not implemented");
}

ErrorOrResult<std::string> IJxmail::DecryptPiece(ManifestEntry const&, std::string const&) {
  jexobase_throw_error("IJxmail::DecryptPiece not implemented");
}

void IJxmail::CreateManifest(std::string const& call_id, std::string const& sender,
                             std::vector<std::string> const& recipients,
                             std::vector<ManifestEntry> const& pieces,
                             std::string const& bcc_header, KeyResolutionOptions const& options) {
  const std::vector<std::string> no_hidden_recipients;
  CreateManifest(call_id, sender, recipients, no_hidden_recipients, pieces, bcc_header, options);
}

void IJxmail::CreateManifest(std::string const&, std::string const&,
                             std::vector<std::string> const&, std::vector<std::string> const&,
                             std::vector<ManifestEntry> const&, std::string const&,
                             KeyResolutionOptions const&) {
  jexobase_throw_error("CreateManifest not implemented");
}

void IJxmail::OpenDecrypterSession(std::string const&, std::string const&, std::string const&,
                                   std::string const&, std::string const&, DecryptOptions const&) {
  jexobase_throw_error("OpenDecrypterSession not implemented");
}

void IJxmail::OpenDecrypterSessionV2(std::string const&, std::string const&, std::string const&,
                                     std::string const&, std::string const&,
                                     DecryptOptions const&) {
  jexobase_throw_error("OpenDecrypterSessionV2 not implemented");
}

void IJxmail::HasIdentityByEmail(std::string const&, std::string const&) {
  jexobase_throw_error("HasIdentityByEmail not implemented");
}

void IJxmail::HasIdentityByEmailBatch(std::string const&, std::vector<std::string> const&) {
  jexobase_throw_error("HasIdentityByEmailBatch not implemented");
}

void IJxmail::EncryptLabel(std::string const&, std::string const&, std::string const&) {
  jexobase_throw_error("EncryptLabel not implemented");
}

void IJxmail::DecryptLabel(std::string const&, std::string const&, std::string const&) {
  jexobase_throw_error("DecryptLabel not implemented");
}

void IJxmail::EncryptUserSetting(std::string const&, std::string const&, UserSettingType const&,
                                 std::string const&) {
  jexobase_throw_error("EncryptUserSetting not implemented");
}

void IJxmail::DecryptUserSetting(std::string const&, std::string const&, UserSettingType const&,
                                 std::string const&) {
  jexobase_throw_error("DecryptUserSetting not implemented");
}

void IJxmail::EncryptSubject(std::string const&, std::string const&, std::string const&) {
  jexobase_throw_error("EncryptSubject not implemented");
}

void IJxmail::DecryptSubject(std::string const&, std::string const&, std::string const&) {
  jexobase_throw_error("DecryptSubject not implemented");
}

void IJxmail::UserKeys(std::string const&) { jexobase_throw_error("UserKeys not implemented"); }

ErrorOrResult<ManifestVersionObsolescence> IJxmail::CheckMinManifestVersion() {
  jexobase_throw_error("CheckMinManifestVersion not implemented");
}

void IJxmail::VerifyFingerprint(std::string const&, std::string const&, std::string const&) {
  jexobase_throw_error("VerifyFingerprint not implemented");
}

ErrorOrResult<ManifestTransport> IJxmail::ParseManifest(std::string const&) {
  jexobase_throw_error("ParseManifest not implemented");
}

}  // namespace jexobase::jxmail
