#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "support/hand_answered_web_service.h"
#include "support/key_server_test_env.h"
#include "support/telltale.h"
#include "transport/curly.h"
#include "transport/rest_raradiver_client.h"

namespace jexobase::testing {

// A REST key-server client whose requests the test answers by hand, through
// a host that keeps only the frames' texts: the set-up of the tests that
// watch freed memory for the secrets a request carries. The client holds a
// telltale access token; `kwk` is a telltale key-wrapping key for the test
// to send or answer with.
struct HandAnsweredKeyServerClient {
  HandAnsweredKeyServerClient() { client.UpdateAccessToken(token); }

  KeyServerTestEnv env;
  HandAnsweredWebService host;
  Curly curly{&env.log()};
  // Hands the host's answer to a request back to the request layer.
  const Curly::ResponseCallback respond = curly.Init(&host);
  RESTRaradiverClient client{&env.gctx(), env.client().GetAddress(), std::string(), curly,
                             KeyServerTestEnv::TestDomains()};
  const std::string token = Telltale('A', 40);
  const std::string kwk = Telltale('!', 32);
  const std::shared_ptr<Context> ctx = env.WorkerCtx();
};

}  // namespace jexobase::testing
