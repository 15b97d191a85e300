#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/email_verification.h"
#include "api/i_decrypter_session_provider.h"
#include "api/i_jb_common_handler.h"
#include "api/i_jxmail_app.h"
#include "api/i_secret_store.h"
#include "api/key_resolution_options.h"
#include "api/manifest_entry.h"
#include "api/manifest_transport.h"
#include "api/manifest_version_obsolescence.h"
#include "api/user_setting_type.h"
#include "core/error_or_result.h"
#include "core/export.h"

namespace jexobase::jxmail {

// The e-mail library object, made by IService::CreateJxmail. Asynchronous
// calls answer through the IJxmailApp callback named in their comment, with
// the same call id; the decrypter sessions they open are read through the
// IDecrypterSessionProvider part.
class JEXOBASE_EXPORT IJxmail : public IJbCommonHandler, public IDecrypterSessionProvider {
 public:
  ~IJxmail() override;

  virtual void Init(IJxmailApp* app, ISecretStore* secret_store);
  // The piece's manifest entry and its ciphertext, at once.
  virtual ErrorOrResult<std::pair<ManifestEntry, std::string>> EncryptPiece(
      std::string const& plaintext);
  virtual ErrorOrResult<std::string> DecryptPiece(ManifestEntry const& entry,
                                                  std::string const& ciphertext);
  // The form without hidden recipients: calls the other form with an empty
  // list of hidden (BCC) recipients.
  virtual void CreateManifest(std::string const& call_id, std::string const& sender,
                              std::vector<std::string> const& recipients,
                              std::vector<ManifestEntry> const& pieces,
                              std::string const& bcc_header, KeyResolutionOptions const& options);
  // Answers OnManifestCreated.
  virtual void CreateManifest(std::string const& call_id, std::string const& sender,
                              std::vector<std::string> const& recipients,
                              std::vector<std::string> const& hidden_recipients,
                              std::vector<ManifestEntry> const& pieces,
                              std::string const& bcc_header, KeyResolutionOptions const& options);
  // Opens a received manifest (the bytes CreateManifest answered with) for
  // the mailbox of this_recipient. Answers OnOpenDecrypterSession with the
  // new session id, preceded by NeedDeviceApproval when this device must be
  // approved first.
  virtual void OpenDecrypterSession(std::string const& call_id, std::string const& manifest,
                                    std::string const& sender_email,
                                    std::string const& this_recipient,
                                    std::string const& bcc_header, DecryptOptions const& opts);
  // The same; answers OnOpenDecrypterSessionV2, whose error lists the devices
  // that could approve this one.
  virtual void OpenDecrypterSessionV2(std::string const& call_id, std::string const& manifest,
                                      std::string const& sender_email,
                                      std::string const& this_recipient,
                                      std::string const& bcc_header, DecryptOptions const& opts);
  // Answers OnHasIdentityByEmail.
  virtual void HasIdentityByEmail(std::string const& call_id, std::string const& address);
  // Answers OnHasIdentityByEmailBatch.
  virtual void HasIdentityByEmailBatch(std::string const& call_id,
                                       std::vector<std::string> const& addresses);
  // Answers OnLabelEncrypted.
  virtual void EncryptLabel(std::string const& call_id, std::string const& owner_address,
                            std::string const& plaintext);
  // Answers OnLabelDecrypted.
  virtual void DecryptLabel(std::string const& call_id, std::string const& owner_address,
                            std::string const& ciphertext);
  // Answers OnUserSettingEncrypted.
  virtual void EncryptUserSetting(std::string const& call_id, std::string const& owner_address,
                                  UserSettingType const& type, std::string const& plaintext);
  // Answers OnUserSettingDecrypted.
  virtual void DecryptUserSetting(std::string const& call_id, std::string const& owner_address,
                                  UserSettingType const& type, std::string const& ciphertext);
  // Answers OnSubjectEncrypted.
  virtual void EncryptSubject(std::string const& call_id, std::string const& owner_address,
                              std::string const& plaintext);
  // Answers OnSubjectDecrypted.
  virtual void DecryptSubject(std::string const& call_id, std::string const& owner_address,
                              std::string const& ciphertext);
  // Answers NotifyUserKeys.
  virtual void UserKeys(std::string const& email);
  virtual ErrorOrResult<ManifestVersionObsolescence> CheckMinManifestVersion();
  // Answers OnFingerprintVerified.
  virtual void VerifyFingerprint(std::string const& call_id, std::string const& email,
                                 std::string const& fingerprint);
  virtual ErrorOrResult<ManifestTransport> ParseManifest(std::string const& manifest);
};

}  // namespace jexobase::jxmail

namespace jexobase {

// Ends an object made by IService::CreateJxmail: uninitialises it, then
// deletes it. Null is ignored.
JEXOBASE_EXPORT void DestroyJxmail(jxmail::IJxmail* jxmail);

}  // namespace jexobase
