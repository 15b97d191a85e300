#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/i_jxmail.h"
#include "api/init_user_persistent_auth_options.h"
#include "api/manifest_entry.h"
#include "api/user_id.h"
#include "support/call_log.h"
#include "support/host_loop.h"
#include "support/recording_jxmail_app.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

// One device of an e-mail user, with a main thread of its own: the user's
// identity service on a ServiceTestHost (its own secret store and database
// directory), the e-mail object that service makes once the user is signed
// in, the recording e-mail host app, and a host loop whose turn is the
// service's Heartbeat (which carries the e-mail answers too) and the e-mail
// object's. Every call to either object goes through the loop; the test's
// thread only waits on the recording apps.
class SystemMailDevice {
 public:
  // The device of `uid`, whose own address is `address`; it asks the key
  // server of `server_host` (another device's; null: its own).
  SystemMailDevice(UserID uid, std::string address, SystemMailDevice* server_host);
  // Takes the e-mail object and the service down on the loop's thread, then
  // stops the loop.
  ~SystemMailDevice();
  SystemMailDevice(const SystemMailDevice&) = delete;
  SystemMailDevice& operator=(const SystemMailDevice&) = delete;

  // The service's Init and InitUserPersistentAuth; true once its answer
  // reports success.
  bool SignIn();
  // Starts a service operation with `start` (on the loop) and waits until
  // the service host app has one more `callback`; returns that answer, or
  // an error "no answer".
  RecordedCall ServiceAnswer(const std::string& callback, const std::function<void()>& start);
  // CreateJxmailShared, Init and InitUserPersistentAuth of the e-mail object
  // as this user and device; true once its answer reports success. Called
  // again, it first takes the open object down, as a host restarting its
  // mail app does: the new object has looked nothing up yet, and the
  // user's database keeps what the old one recorded.
  bool OpenMail();
  // Starts an e-mail operation with `start` (on the loop) and waits for the
  // e-mail host app's `callback` for `call_id`; a test failure, and an
  // answer with the error -1 "no answer", when none comes.
  RecordedCall MailAnswer(const std::string& callback, const std::string& call_id,
                          const std::function<void(jxmail::IJxmail&)>& start);
  // EncryptPiece on the loop. The piece key is registered with the
  // freed-memory watch, and the answer returned is the host's own copy:
  // what the test keeps or drops of it is not the library's to wipe.
  ErrorOrResult<std::pair<jxmail::ManifestEntry, std::string>> EncryptPiece(
      const std::string& text);
  // Runs `fn` with the e-mail object on the loop and returns its result.
  template <typename Fn>
  auto Mail(Fn&& fn) {
    return loop_.Call([&] { return fn(*jxmail_); });
  }

  IService& service() { return host_.service(); }
  ServiceTestHost& host() { return host_; }
  RecordingJxmailApp& mail_app() { return mail_app_; }
  HostLoop& loop() { return loop_; }
  const UserID& uid() const { return uid_; }
  const std::string& address() const { return address_; }

 private:
  InitUserPersistentAuthOptions options() const;
  void turn();

  const UserID uid_;
  const std::string address_;
  ServiceTestHost host_;
  RecordingJxmailApp mail_app_;
  // Touched only on the loop's thread.
  std::shared_ptr<jxmail::IJxmail> jxmail_;
  HostLoop loop_;
};

}  // namespace jexobase::testing
