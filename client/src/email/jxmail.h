#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/i_jxmail.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/metadata_decryption_response.h"
#include "api/user_id.h"
#include "api/user_setting_type.h"
#include "contacts/i_contact_storage.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "email/decrypter_session_table.h"
#include "email/i_email_key_finder.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "serviceuser/service_user_object.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"

namespace jexobase {

class Context;
class IClock;

}  // namespace jexobase

namespace jexobase::jxmail {

struct AsymmetricSigncryptConfig;
class PieceDecrypter;

// The e-mail object the identity service makes over its own user: it shares
// the service's context (Manager, user loader, inbox, database) and owns its
// worker pool, logger, key finder, contact storage and own address. Public
// calls come from the host's main thread; every call with a call id runs on
// the pool and answers through a task on the service's Manager.
//
// Created (context handed over) -> Init -> InitUserPersistentAuth -> calls
// -> Uninit (back to Created) -> DestroyJxmail.
class Jxmail : public IJxmail,
               public sigchain_inbox::INotificationHandler,
               public ServiceUserObject {
 public:
  Jxmail();
  // Stops and joins the pool before anything its calls use goes: a shared
  // object may be released without Uninit while calls are queued.
  ~Jxmail() override;

  Jxmail(Jxmail const&) = delete;
  Jxmail& operator=(Jxmail const&) = delete;

  void WebServiceResponse(std::string const& response) override;

  // The metadata calls: labels, subjects and user settings signcrypted for
  // every entity of their owning address (email/jxmail_metadata.cc).
  void EncryptLabel(std::string const& call_id, std::string const& owner_address,
                    std::string const& plaintext) override;
  void DecryptLabel(std::string const& call_id, std::string const& owner_address,
                    std::string const& ciphertext) override;
  // A setting type without a configuration answers code 1 before any lookup.
  void EncryptUserSetting(std::string const& call_id, std::string const& owner_address,
                          UserSettingType const& type, std::string const& plaintext) override;
  void DecryptUserSetting(std::string const& call_id, std::string const& owner_address,
                          UserSettingType const& type, std::string const& ciphertext) override;
  void EncryptSubject(std::string const& call_id, std::string const& owner_address,
                      std::string const& plaintext) override;
  void DecryptSubject(std::string const& call_id, std::string const& owner_address,
                      std::string const& ciphertext) override;

  void Uninit() override;
  void takeDown() override;
  void releaseApp() override;
  void InitUserPersistentAuth(UserID const& user, std::string const& hardware_id,
                              std::string const& access_token,
                              std::string const& key_server_address,
                              InitUserPersistentAuthOptions const& options) override;
  bool InitUserPersistentAuthComplete(UserID const& user) override;
  void IncomingIPCMessage(std::string const& message) override;
  void Heartbeat() override;
  // Asked for behind an Uninit that waits for the outermost public call,
  // it waits too.
  void Init(IJxmailApp* app, ISecretStore* secret_store) override;

  // The address takes the place of a call id in the NotifyUserKeys answer.
  void UserKeys(std::string const& email) override;
  // Reports an obsolete version rather than failing on it.
  ErrorOrResult<ManifestVersionObsolescence> CheckMinManifestVersion() override;
  void VerifyFingerprint(std::string const& call_id, std::string const& email,
                         std::string const& fingerprint) override;
  // Needs no Init: it only reads a field outside the encrypted part.
  ErrorOrResult<ManifestTransport> ParseManifest(std::string const& manifest) override;
  // Called by the signature-chain inbox, on whichever thread it runs.
  void OnSigchainInboxNewPUK(std::shared_ptr<Context> const& ctx,
                             client::UserKeysAtSeqno const& keys) override;
  void OnSigchainInboxDeviceApproved(std::shared_ptr<Context> const& ctx, std::uint64_t seqno,
                                     bool by_backup_key) override;

  ErrorOrResult<std::pair<ManifestEntry, std::string>> EncryptPiece(
      std::string const& plaintext) override;
  ErrorOrResult<std::string> DecryptPiece(ManifestEntry const& entry,
                                          std::string const& ciphertext) override;
  // The six-argument form keeps the interface's body.
  using IJxmail::CreateManifest;
  void CreateManifest(std::string const& call_id, std::string const& sender,
                      std::vector<std::string> const& recipients,
                      std::vector<std::string> const& hidden_recipients,
                      std::vector<ManifestEntry> const& pieces, std::string const& bcc_header,
                      KeyResolutionOptions const& options) override;
  // Answer OnOpenDecrypterSession (with NeedDeviceApproval first when this
  // device must be approved) and OnOpenDecrypterSessionV2.
  void OpenDecrypterSession(std::string const& call_id, std::string const& manifest,
                            std::string const& sender_email, std::string const& this_recipient,
                            std::string const& bcc_header, DecryptOptions const& opts) override;
  void OpenDecrypterSessionV2(std::string const& call_id, std::string const& manifest,
                              std::string const& sender_email, std::string const& this_recipient,
                              std::string const& bcc_header, DecryptOptions const& opts) override;
  ErrorOrResult<std::uint64_t> Size(std::uint64_t session_id) const override;
  ErrorOrResult<EmailVerification> VerificationStatus(std::uint64_t session_id) const override;
  ErrorOrResult<std::vector<ManifestEntry>> GetManifestEntries(
      std::uint64_t session_id) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByIndex(std::uint64_t session_id, int index,
                                                     std::string const& ciphertext) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByHash(
      std::uint64_t session_id, std::array<std::uint8_t, 32> const& ciphertext_hash,
      std::string const& ciphertext) const override;
  // Closes in any state, also while the object is down; an unknown or
  // closed id is ignored.
  void CloseDecrypterSession(std::uint64_t session_id) override;

  void HasIdentityByEmail(std::string const& call_id, std::string const& address) override;
  void HasIdentityByEmailBatch(std::string const& call_id,
                               std::vector<std::string> const& addresses) override;

  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override;

  // Test hooks. SetClock acts only once inited; setLogger throws
  // ClientException 1 once the object has a logger (from the first Init on);
  // setKeyFinder throws once a finder is set.
  void SetClock(IClock* clock);
  using ServiceUserObject::setLogger;
  void setKeyFinder(std::unique_ptr<IEmailKeyFinder> key_finder);

  // Logs the error and hands it to the host's error callback; never throws.
  using ServiceUserObject::reportErr;

 protected:
  // Queues fn on the pool and answers with one TaskT of the call id and fn's
  // result on the Manager; a failed queueing answers at once. Defined in
  // email/jxmail_run_async.h.
  template <typename R, typename TaskT>
  void runAsync(
      std::string const& call_id, std::string const& operation,
      std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const;
  // The same for the user-setting calls, whose tasks carry the setting type.
  template <typename R, typename TaskT>
  void runAsync(
      std::string const& call_id, UserSettingType const& setting_type, std::string const& operation,
      std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const;

 private:
  // Init at once. A refused Init is told to its own app, whatever app the
  // service answers for its objects of this kind, and is remembered: until
  // an Init succeeds, every call of the object is answered there with an
  // error (see serves).
  void initNow(IJxmailApp* app, ISecretStore* secret_store);
  // InitUserPersistentAuth, once the steps asked before it (an Uninit and
  // the Init after it) have run.
  void signIn(UserID const& user, std::string const& hardware_id, std::string const& access_token,
              std::string const& key_server_address, InitUserPersistentAuthOptions const& options);
  // Whether the object serves a call (`call`, its call id or address
  // `call_id`) that answers through the host: once it is initialised and
  // signed in. When it is not and its last Init was refused, the call is
  // answered at once on that Init's app with an error.
  bool serves(char const* call, std::string const& call_id) const;
  // Calls the app of the last refused Init, while the object still has it.
  template <typename Call>
  void tellRefusedApp(Call const& call) const;
  // One response per distinct address the key finder answered for, in its
  // answer's order; any failing address fails the whole call.
  std::vector<EmailIdentityResponse> hasIdentityByEmailBatch(
      std::shared_ptr<Context> const& ctx, std::vector<std::string> const& addresses) const;
  void authenticate(std::shared_ptr<Context> const& ctx, UserID const& user,
                    std::string const& hardware_id, InitUserPersistentAuthOptions const& options);
  // The worker steps of the metadata calls (email/jxmail_metadata_workers.cc).
  // Encryption reports changed fingerprints first and then fails with 12101.
  ErrorOrResult<std::string, ErrorDesc> encryptMetadataInWorker(
      std::shared_ptr<Context> const& ctx, std::string const& call_id,
      std::string const& trace_name, std::string const& owner_address, std::string const& plaintext,
      AsymmetricSigncryptConfig const& config);
  // Only a call with a server configuration (null: none) opens items the
  // server encrypted. A key that needs another device's approval is
  // reported to the host before the call fails.
  ErrorOrResult<MetadataDecryptionResponse, ErrorDesc> decryptMetadataInWorker(
      std::shared_ptr<Context> const& ctx, std::string const& call_id,
      std::string const& trace_name, std::string const& owner_address,
      std::string const& ciphertext, AsymmetricSigncryptConfig const& config,
      AsymmetricSigncryptConfig const* server_config);

  // The app of the last Init refused while the object was down; null once an
  // Init succeeds, and once the object's Uninit, the service's end or its
  // destruction lets the host have it back.
  std::atomic<IJxmailApp*> refused_app_{nullptr};

  using DecrypterSessionID = std::uint64_t;
  // Opens the manifest for the reader this_recipient names (or, when the
  // account cannot read that address's keys, for the own address) and stores
  // the decrypter; runs on a worker, throws on any failure.
  DecrypterSessionID openDecrypterSessionInternal(std::shared_ptr<Context> const& ctx,
                                                  std::string const& manifest,
                                                  std::string const& sender_email,
                                                  std::string const& this_recipient,
                                                  std::string const& bcc_header,
                                                  DecryptOptions const& opts);
  // Stores the decrypter under a fresh id.
  DecrypterSessionID makeDecrypterSession(std::unique_ptr<PieceDecrypter> decrypter);
  // The session's decrypter, shared: a close while the caller uses it frees
  // nothing. ClientException 1/125 for an unknown id.
  std::shared_ptr<PieceDecrypter const> getDecrypter(DecrypterSessionID session_id) const;

  NormalizedJxmailAddress own_address_{std::string()};
  // Outlives key_finder_, which reads the verified addresses in it.
  std::unique_ptr<contacts::IContactStorage> contact_storage_;
  std::unique_ptr<IEmailKeyFinder> key_finder_;
  // Uninit leaves the table as it is. Shared only so that an answer still
  // waiting in the host's queue can tell whether it is there.
  std::shared_ptr<DecrypterSessionTable> const sessions_ =
      std::make_shared<DecrypterSessionTable>();
};

}  // namespace jexobase::jxmail
