#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/init_user_persistent_auth_options.h"
#include "api/user_id.h"
#include "email/i_email_key_finder.h"
#include "email/jxmail.h"
#include "support/call_log.h"
#include "support/fake_email_key_finder.h"
#include "support/in_memory_secret_store.h"
#include "support/patience.h"
#include "support/recording_jxmail_app.h"
#include "support/test_user_context.h"

namespace jexobase::testing {

class RecordingInboxStorage;

// One signed-in e-mail user: a per-user context of its own (authed as the
// user with a hardware id, its own Manager with the service host app, a
// manual clock, an in-memory SQLCipher database for the real contact
// storage, a recording inbox), the e-mail host app and a Jxmail over that
// context. Ready (the default) means Init and InitUserPersistentAuth have
// succeeded, with a key finder set: a FakeEmailKeyFinder that the test
// reaches through key_finder(), or the one the options make. The test's
// thread plays the host's main thread.
class EmailTestUser {
 public:
  struct Options {
    std::string uid = "alice-uid";
    std::string hardware_id = "alice-hw";
    std::string own_address = "alice@example.com";
    std::string access_token = "alice-token";
    std::string key_server_address = "https://keys.example.com";
    // False leaves the object as the service hands it out: context handed
    // over, nothing else.
    bool ready = true;
    // Makes the object; a test-only subclass goes here.
    std::function<std::unique_ptr<jxmail::Jxmail>()> make_jxmail;
    // Makes the key finder SignIn sets; unset: a FakeEmailKeyFinder.
    std::function<std::unique_ptr<jxmail::IEmailKeyFinder>()> make_key_finder;

    // Another user, named as the defaults name alice: "<name>-uid",
    // "<name>-hw", "<name>-token" and `address`.
    static Options For(std::string const& name, std::string const& address);
  };

  EmailTestUser();
  explicit EmailTestUser(Options options);
  // Uninitialises and destroys the object before its context goes.
  ~EmailTestUser();
  EmailTestUser(EmailTestUser const&) = delete;
  EmailTestUser& operator=(EmailTestUser const&) = delete;

  // Init with the recording app and the secret store.
  void Init();
  // Sets the key finder (once) when none was set yet, then
  // InitUserPersistentAuth as this user and pumps until its answer; true on
  // a successful answer.
  bool SignIn();
  // The sign-in options naming the own address.
  InitUserPersistentAuthOptions AuthOptions() const;

  // Runs the Manager queue once on a main-thread context, as the service's
  // Heartbeat does.
  void Pump();
  // Pumps until done() holds; false when it still does not after `limit` of
  // real time.
  bool PumpUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = kPatience);
  // Pumps until the e-mail host app has `count` callbacks named `op` in all.
  bool PumpUntilCallbacks(std::string_view op, std::size_t count);
  // Pumps until the e-mail host app has a callback named `op` for
  // `call_id` and returns the latest one; a test failure, and an answer
  // carrying the error -1 "no answer", when none comes.
  RecordedCall AnswerTo(std::string_view op, std::string const& call_id);

  // What the object logged in `function` and handed to the host, each line
  // after its level letter ("I Uninit begin").
  std::vector<std::string> HostLines(std::string const& function) const;

  // The object as the test set it up; null after DropJxmail.
  jxmail::Jxmail& jxmail() { return *jxmail_; }
  // Destroys the object without Uninit, as a last shared owner does.
  void DropJxmail() { jxmail_.reset(); }
  // The fake finder set by SignIn; null before, and when the options made
  // the finder.
  FakeEmailKeyFinder* key_finder() { return key_finder_; }
  RecordingInboxStorage* inbox() { return inbox_; }

  Options const options;
  TestUserContext context;
  RecordingJxmailApp app;

 private:
  RecordingInboxStorage* inbox_ = nullptr;
  bool key_finder_set_ = false;
  FakeEmailKeyFinder* key_finder_ = nullptr;
  std::unique_ptr<jxmail::Jxmail> jxmail_;
};

}  // namespace jexobase::testing
