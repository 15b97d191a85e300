#pragma once

#include <vector>

#include "service/peer_entry.h"
#include "service/service.h"
#include "service/service_handler.h"

namespace jexobase {

// What a reap or a fresh peer's room takes out under the peers' lock, ended
// after it: the bundles, and the handler's part of each.
struct Service::PeersGone {
  PeerEntries bundles;
  std::vector<ServiceHandler::PeerRemains> remains;
};

}  // namespace jexobase
