// A host whose main thread is inside a lifecycle call of an entry object
// while another of its threads makes a lifecycle call on the same object.
// The host may call from any thread at any moment.

#include <gtest/gtest.h>

#include <future>

#include "support/service_test_host.h"
#include "support/wait_for_cancel.h"

namespace jexobase::testing {
namespace {

// The main thread is inside Init, at the first line it hands the host, when
// another thread takes the service down. That Uninit must not wait for the
// main thread's host call to return (the host's main thread may be waiting
// for its other thread). The wait for it is bounded, so that the row fails
// instead of hanging; the late Uninit ends once the main thread's call has
// returned.
TEST(LifecycleFromAnotherThreadScenarioTest, ServiceUninitDuringInitDoesNotWaitForTheMainThread) {
  ServiceTestHost host;
  std::future<void> uninit;
  bool held_up = false;
  host.app().log().ReenterAt("OnJexobaseLog", [&] {
    uninit = std::async(std::launch::async, [&] { host.service().Uninit(); });
    held_up = uninit.wait_for(testing_util::kHangLimit) != std::future_status::ready;
  });
  host.Init();
  ASSERT_TRUE(host.app().log().Reentered());
  uninit.wait();
  EXPECT_FALSE(held_up) << "an Uninit from another thread waited for the main thread's host call";
  host.service().Uninit();
}

}  // namespace
}  // namespace jexobase::testing
