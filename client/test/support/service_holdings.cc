/*
 * Counts what a running service and its process hold, and repeats the reading until two in a row
 * agree, so that a test can compare a baseline with a later state. The stream operator spells the
 * counts out in words.
 */
#include "support/service_holdings.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "service/service.h"
#include "support/patience.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"
#include "support/thread_states.h"

namespace jexobase::testing {

std::ostream& operator<<(std::ostream& out, const ServiceHoldings& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors, " << held.files
             << " files, " << held.records << " records, " << held.shadows << " shadows, "
             << held.bundles << " bundles, " << held.proofs << " proofs";
}

ServiceHoldings HoldingsOf(ServiceTestHost& host) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::recursive_directory_iterator(host.cache_dir())) {
    ++files;
  }
  return {ThreadCount(),
          OpenDescriptorCount(),
          files,
          host.secrets().size(),
          host.impl().ShadowCount(),
          host.impl().PeerBundleCount(),
          host.impl().ProvenPeerCount()};
}

ServiceHoldings SettledHoldingsOf(ServiceTestHost& host) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  const auto settled = [&] {
    (void)WaitUntilOtherThreadsAsleep(give_up);
    return HoldingsOf(host);
  };
  ServiceHoldings last = settled();
  // Readings of 9, 8 and 8 threads, the rest alike, end the loop at the third. Past the deadline
  // the latest reading is returned without an equal one to confirm it, so a service that never
  // settles shows up in the caller's comparison and not here.
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ServiceHoldings now = settled();
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace jexobase::testing
