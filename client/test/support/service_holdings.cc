#include "support/service_holdings.h"

#include <filesystem>

#include "service/service.h"
#include "support/service_test_host.h"
#include "support/thread_count.h"

namespace jexobase::testing {

std::ostream& operator<<(std::ostream& out, const ServiceHoldings& held) {
  return out << held.threads << " threads, " << held.descriptors << " descriptors, " << held.files
             << " files, " << held.records << " records, " << held.shadows << " shadows, "
             << held.bundles << " bundles";
}

ServiceHoldings HoldingsOf(ServiceTestHost& host) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::recursive_directory_iterator(host.cache_dir())) {
    ++files;
  }
  return {ThreadCount(),         OpenDescriptorCount(),     files,
          host.secrets().size(), host.impl().ShadowCount(), host.impl().PeerBundleCount()};
}

}  // namespace jexobase::testing
