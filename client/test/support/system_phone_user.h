#pragma once

#include <string>
#include <vector>

#include "api/user_id.h"
#include "support/fake_key_server.h"
#include "support/host_loop.h"
#include "support/phone_call_relay.h"
#include "support/phone_test_host.h"

namespace jexobase::testing {

// One user's phone host with a main thread of its own: a PhoneTestHost whose
// loop turn is the host's Step, followed by the call messages the partner's
// host carried over to this one. Everything a test does to the phone object
// goes through loop().Call; the recording app may be read from any thread.
class SystemPhoneUser {
 public:
  // The key server is the caller's and outlives the user.
  SystemPhoneUser(FakeKeyServer& server, UserID uid, std::string hardware_id);
  // Stop; the host then drops the object.
  ~SystemPhoneUser();
  SystemPhoneUser(const SystemPhoneUser&) = delete;
  SystemPhoneUser& operator=(const SystemPhoneUser&) = delete;

  // Init and InitUserPersistentAuth, on the loop's thread; the answer comes
  // on a later turn.
  void SignIn();
  // From the next turn on, every turn also hands this host what the
  // partner's host sent on `relay` (the caller's; it outlives the user).
  void Carry(PhoneCallRelay& relay);
  // Uninit on the loop's thread, then stops the loop. The users that carry
  // each other's messages must all stop before either goes, or before
  // their relay goes. Idempotent.
  void Stop();

  PhoneTestHost& host() { return host_; }
  HostLoop& loop() { return loop_; }

 private:
  void turn();

  PhoneTestHost host_;
  // Touched only on the loop's thread.
  std::vector<PhoneCallRelay*> relays_;
  bool stopped_ = false;
  HostLoop loop_;
};

}  // namespace jexobase::testing
