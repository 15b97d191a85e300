#pragma once

#include <memory>

#include "runtime/db_test_support.h"
#include "support/fake_key_server.h"
#include "support/hostile_peer.h"
#include "support/in_memory_secret_store.h"
#include "support/service_test_host.h"

namespace jexobase::testing {

// A service test host over a key server, a secret store and a cache
// directory that outlive it, as a device's store and directory outlive its
// host process; requests to the hostile peers' address go to a key server
// of their own. Rows that start the host again over the same device, or
// count what it left there, derive from it. Members a derived fixture adds
// go before the host: whatever holds the host (a peer pipe) is its own.
class FileBackedServiceHost {
 protected:
  // Drops the host, if any, and starts another over the same servers,
  // store and directory.
  void newHost() {
    host_.reset();
    host_ = std::make_unique<ServiceTestHost>(server_, secrets_, dir_.str());
    host_->AlsoServe(evil_);
  }

  FakeKeyServer server_;
  FakeKeyServer evil_{kEvilAddress};
  InMemorySecretStore secrets_;
  TempDir dir_;
  std::unique_ptr<ServiceTestHost> host_;
};

}  // namespace jexobase::testing
