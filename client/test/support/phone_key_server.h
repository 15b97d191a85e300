#pragma once

#include "core/clock.h"
#include "support/fake_key_server.h"
#include "support/fake_phone_call_signer.h"
#include "support/test_server_key.h"

namespace jexobase::testing {

// A fake key server for the hosts of phone calls: it takes their device keys
// and binds their key packs to calls with a test server key. The binding's
// lifespan is taken around the real time, because the phone object's context
// runs on the system clock.
struct PhoneKeyServer {
  FakeKeyServer server;
  TestServerKey server_key{0x5a};
  FakePhoneCallSigner signer{server, server_key, *g_systemClock};
};

}  // namespace jexobase::testing
