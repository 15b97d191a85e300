// The service's own database across starts. A start that finds the device-key
// record gone, as after the host's store lost it, makes the service a new
// device: the earlier device's database can never be opened again, for
// its key was in that record, and it is given back rather than left in the
// cache directory for every such start.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "api/i_service.h"
#include "support/long_run_rounds.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using testing::ServiceTestHost;

std::size_t FilesUnder(const std::string& dir) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ++files;
  }
  return files;
}

class ServiceDeviceFilesScenarioTest : public ::testing::Test {
 protected:
  // N, then 4N restarts, each after `before_start`: the cache directory and
  // the store hold what the first start left.
  void ExpectRestartsLeaveWhatTheFirstLeft(const std::function<void()>& before_start) {
    ASSERT_TRUE(host.InitAndSignIn());
    const std::size_t files = FilesUnder(host.cache_dir());
    const std::size_t records = host.secrets().size();
    testing::RunNThen4NRounds(
        1,
        [&](std::size_t) {
          host.service().Uninit();
          before_start();
          ASSERT_TRUE(host.InitAndSignIn());
        },
        [&](std::size_t done) {
          EXPECT_EQ(FilesUnder(host.cache_dir()), files) << "after " << done << " starts";
          EXPECT_EQ(host.secrets().size(), records) << "after " << done << " starts";
        });
  }

  ServiceTestHost host;
};

TEST_F(ServiceDeviceFilesScenarioTest, Finding_StartsAsANewDeviceGiveBackTheDatabaseNothingOpens) {
  ExpectRestartsLeaveWhatTheFirstLeft([&] {
    for (const std::string& key : host.secrets().Keys()) host.secrets().Delete(key);
  });
}

}  // namespace
}  // namespace jexobase
