#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/i_voicemail.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "serviceuser/service_user_object.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"

namespace jexobase {
class Context;
}  // namespace jexobase

namespace jexobase::voicemail {

// The voicemail object the identity service makes over its own user: it
// shares the service's context (Manager, inbox) and owns its one-thread
// worker pool and its logger. Public calls come from the host's main thread.
// Decryption is not offered yet: once the object is ready, each decryption
// call answers code 1 "<operation> not implemented", the asynchronous ones
// through a task on the service's Manager.
//
// Created (context handed over) -> Init -> InitUserPersistentAuth -> calls
// -> Uninit (back to Created) -> DestroyVoicemail.
class Voicemail : public IVoicemail,
                  public sigchain_inbox::INotificationHandler,
                  public ServiceUserObject {
 public:
  Voicemail();
  // Stops and joins the pool before anything its calls use goes: a shared
  // object may be released without Uninit.
  ~Voicemail() override;

  Voicemail(Voicemail const&) = delete;
  Voicemail& operator=(Voicemail const&) = delete;

  void WebServiceResponse(std::string const& response) override;
  void Uninit() override;
  void takeDown() override;
  void releaseApp() override;
  // The same as the one-argument form with the same options: the object
  // works as the service's user and device, whatever the other arguments
  // name.
  void InitUserPersistentAuth(UserID const& user, std::string const& hardware_id,
                              std::string const& access_token,
                              std::string const& key_server_address,
                              InitUserPersistentAuthOptions const& options) override;
  // True when ready and the service's user is `user`.
  bool InitUserPersistentAuthComplete(UserID const& user) override;
  void IncomingIPCMessage(std::string const& message) override;
  // Only keeps the call statistics; answers arrive with the service's
  // Heartbeat.
  void Heartbeat() override;

  // Registers the app with the service's Manager and starts the pool; an
  // error when already inited, without an app, or before the service's
  // user signed in. Asked for behind an Uninit that waits for the
  // outermost public call, it waits too and answers success; its own
  // failure is then only logged.
  ErrorOrResult<std::nullptr_t> Init(IVoicemailApp* app) override;
  // The outcome reaches the host through OnInitUserPersistentAuthEx, with
  // the service's user and hardware id and no token or key server.
  void InitUserPersistentAuth(InitUserPersistentAuthOptions const& options) override;
  bool InitUserPersistentAuthComplete() override;

  // Decryption (voicemail/voicemail_decryption.cc). The asynchronous calls
  // do nothing before the object is ready; the immediate ones then return
  // the library-uninitialized error.
  void OpenDecryptionSession(std::string const& session_id, std::string const& manifest) override;
  void ReadPlaintext(std::string const& session_id, std::string const& call_id,
                     std::uint64_t offset, std::uint64_t length) override;
  ErrorOrResult<std::nullptr_t> CancelReadPlaintext(std::string const& session_id,
                                                    std::string const& call_id) override;
  ErrorOrResult<std::nullptr_t> OnReadCiphertext(std::string const& session_id,
                                                 std::string const& call_id, bool success,
                                                 std::string const& ciphertext) override;
  void GetPlaintextLength(std::string const& session_id, std::string const& call_id) override;
  void GetCiphertextRange(std::string const& session_id, std::string const& call_id,
                          std::uint64_t offset, std::uint64_t length) override;
  ErrorOrResult<std::nullptr_t> CloseDecryptionSession(std::string const& session_id) override;
  void CanDecrypt(std::string const& call_id, CanDecryptRequest const& request) override;

  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override;
  // Called by the signature-chain inbox, on whichever thread it runs.
  void OnSigchainInboxDeviceApproved(std::shared_ptr<Context> const& ctx, std::uint64_t seqno,
                                     bool by_backup_key) override;

 protected:
  // Queues fn on the pool and answers with one TaskT of `ids` and fn's
  // result on the Manager; a failed queueing answers at once. Never throws:
  // an answer the Manager refuses is dropped with a log line. Defined in
  // voicemail/voicemail_run_async.h.
  template <typename R, typename TaskT, typename Ids>
  void runAsync(
      Ids const& ids, std::string const& operation,
      std::function<ErrorOrResult<R, ErrorDesc>(std::shared_ptr<Context> const&)> const& fn) const;

 private:
  // Init at once.
  ErrorOrResult<std::nullptr_t> initNow(IVoicemailApp* app);
  // InitUserPersistentAuth, once the steps asked before it (an Uninit and
  // the Init after it) have run.
  void signIn(InitUserPersistentAuthOptions const& options);
  void authenticate(std::shared_ptr<Context> const& ctx);
};

}  // namespace jexobase::voicemail
