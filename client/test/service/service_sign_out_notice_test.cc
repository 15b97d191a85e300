// The host's notice of a sign-out when the service is taken down while the
// sign-out's deletions are still held back behind another host object's run
// of a device-key task: however the sign-out and the take-down come (twice
// in a row, Uninit on a second host thread, Uninit again from inside the
// failure's own callback), each sign-out reaches the host once, as a
// failure, and none as done while a record is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/protocol_constants.h"
#include "devicekeys/unconfirmed_device_posts.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "service/service.h"
#include "support/recording_jexo_app_service.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ServiceTestHost;

struct HeldBackSignOut {
  const char* name;
  // How many sign-outs come before the take-down.
  std::size_t sign_outs;
  // Uninit is called on a host thread other than the main one.
  bool uninit_elsewhere;
  // The host calls Uninit again from inside the failure it is told.
  bool uninit_in_the_failure;
};

std::ostream& operator<<(std::ostream& out, const HeldBackSignOut& row) { return out << row.name; }

class ServiceSignOutNoticeTest : public ::testing::TestWithParam<HeldBackSignOut> {
 protected:
  void SetUp() override {
    host.RecordLines();
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  }

  std::size_t failures() {
    std::size_t count = 0;
    for (const ErrorDesc& error : host.app().Errors()) {
      if (error.get_error_msg().find("OnLogoutAndDeprovisionTask failed") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  ServiceTestHost host;
  const std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_SERVICE);
};

TEST_P(ServiceSignOutNoticeTest, EachSignOutIsHeardOnceAsAFailure) {
  const HeldBackSignOut& row = GetParam();
  // Another host object's write of a device-key record, on a host thread of
  // its own, held inside the store until the take-down is over.
  const std::string other_record = "other-object-record";
  std::promise<void> inside;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  host.secrets().DuringSetOf(other_record, [&] {
    inside.set_value();
    released.wait();
  });
  testing::RecordingJexoAppService other_app;
  Manager other_queue{&other_app, &host.secrets()};
  UnconfirmedDevicePosts other_posts;
  other_posts.Queue(Context::NewWorkerThreadContext(Context::JB_SERVICE), other_queue, other_record,
                    std::make_unique<SecretStoreSetTask>(other_record, std::vector<uint8_t>{1}),
                    nullptr);
  std::future<void> other_host = std::async(std::launch::async, [&] {
    other_queue.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
  });
  inside.get_future().wait();

  for (std::size_t i = 0; i < row.sign_outs; ++i) {
    host.impl().GetGCtx()->OnLogoutAndDeprovision(main_ctx);
    host.service().Heartbeat();
  }
  ASSERT_GT(ProcessDevicePosts::OfThisProcess().TasksHeldBack(), 0u);
  if (row.uninit_in_the_failure) {
    host.app().log().ReenterAt("OnJexobaseError", [&] { host.service().Uninit(); });
  }
  if (row.uninit_elsewhere) {
    std::thread([&] { host.service().Uninit(); }).join();
  } else {
    host.service().Uninit();
  }
  release.set_value();
  other_host.get();

  if (row.uninit_in_the_failure) {
    EXPECT_TRUE(host.app().log().Reentered());
  }
  EXPECT_THAT(host.secrets().Keys(), Contains(HasSubstr(kSSKDeviceKeyPhase2 + ":")));
  EXPECT_EQ(host.app().log().Count("OnLogoutAndDeprovision"), 0u)
      << "the host was told of a sign-out that left a record";
  EXPECT_EQ(failures(), row.sign_outs) << "a sign-out's failure went unheard or was told twice";
}

INSTANTIATE_TEST_SUITE_P(
    HeldBackAtUninit, ServiceSignOutNoticeTest,
    ::testing::Values(HeldBackSignOut{"TwoSignOutsInARow", 2, false, false},
                      HeldBackSignOut{"UninitOnASecondHostThread", 1, true, false},
                      HeldBackSignOut{"UninitAgainInsideTheFailure", 1, false, true}),
    [](const ::testing::TestParamInfo<HeldBackSignOut>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
