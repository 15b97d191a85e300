// E-mail objects the host makes over one signed-in service, round after
// round, and lets go of in each way it may: after N and then 4N rounds the
// threads, open descriptors, cache files and secret-store records are
// where the first round left them.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "email/jxmail.h"
#include "service/service.h"
#include "support/file_backed_service_host.h"
#include "support/long_run_rounds.h"
#include "support/recording_jxmail_app.h"
#include "support/service_holdings.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase::testing {
namespace {

// How the host is done with one e-mail object.
struct MailObjectEnd {
  const char* name;
  std::function<void(std::shared_ptr<jxmail::IJxmail>&)> end;
};

void PrintTo(const MailObjectEnd& row, std::ostream* out) { *out << row.name; }

class ServiceMailObjectRoundsTest : public ::testing::TestWithParam<MailObjectEnd>,
                                    protected FileBackedServiceHost {
 protected:
  ServiceMailObjectRoundsTest() {
    ServeUnrootedUser(server_.StoreChains(), ServiceTestHost::kUID);
    newHost();
  }
  void SetUp() override { ASSERT_TRUE(host_->InitAndSignIn()); }

  void round() {
    RecordingJxmailApp app;
    std::shared_ptr<jxmail::IJxmail> mail = host_->service().CreateJxmailShared();
    ASSERT_NE(mail, nullptr);
    mail->Init(&app, &secrets_);
    mail->InitUserPersistentAuth(ServiceTestHost::kUID, ServiceTestHost::kHardwareID, "mail-token",
                                 server_.Address(), ServiceTestHost::Options());
    ASSERT_TRUE(host_->PumpUntil([&] { return !app.InitAnswers().empty(); }));
    mail->HasIdentityByEmail("call-1", "carol@example.test");
    ASSERT_TRUE(
        host_->PumpUntil([&] { return app.log().Calls("OnHasIdentityByEmail").size() == 1; }));
    GetParam().end(mail);
    mail.reset();
    host_->pump().Pump(3);
  }

  ServiceHoldings held() { return HoldingsOf(*host_); }
};

TEST_P(ServiceMailObjectRoundsTest, NAnd4NObjectsLeaveWhatTheFirstLeft) {
  constexpr int kN = 2;
  ASSERT_NO_FATAL_FAILURE(round());
  const ServiceHoldings baseline = SettledHoldingsOf(*host_);
  RunNThen4NRounds(
      kN, [&](std::size_t) { ASSERT_NO_FATAL_FAILURE(round()); },
      [&](std::size_t) {
        // Threads leave the kernel's list a little after their join.
        (void)host_->PumpUntil([&] { return held() == baseline; });
        EXPECT_EQ(held(), baseline);
      });
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ServiceMailObjectRoundsTest,
    ::testing::Values(MailObjectEnd{"UninitThenRelease", [](auto& mail) { mail->Uninit(); }},
                      MailObjectEnd{"ReleaseWithoutUninit", [](auto&) {}},
                      MailObjectEnd{
                          "UninitOnAnotherHostThread",
                          [](auto& mail) { std::thread([&mail] { mail->Uninit(); }).join(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
