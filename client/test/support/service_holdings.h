#pragma once

#include <cstddef>
#include <ostream>

namespace jexobase::testing {

class ServiceTestHost;

// What a running service holds that its peers may leave behind: each comes
// back to where it was once they go.
struct ServiceHoldings {
  std::size_t threads;
  std::size_t descriptors;
  std::size_t files;
  std::size_t records;
  std::size_t shadows;
  std::size_t bundles;
  std::size_t proofs;
  bool operator==(const ServiceHoldings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ServiceHoldings& held);

// The process's threads and open descriptors, the files under the host's
// cache directory, its secret-store records, and the service's shadows, peer
// bundles and proofs of peers running as its user, now.
ServiceHoldings HoldingsOf(ServiceTestHost& host);
// The same once the service has settled: read while every other thread
// sleeps, and read alike twice in a row. A baseline taken as a round's last
// step ends may count a worker still finishing it, or a joined thread the
// kernel still lists, that no later round can match.
ServiceHoldings SettledHoldingsOf(ServiceTestHost& host);

}  // namespace jexobase::testing
