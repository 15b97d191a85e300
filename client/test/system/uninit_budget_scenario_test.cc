// Each entry object's take-down spends one budget, counted from the moment
// its Uninit's take-down begins: a step before the queue's own waits that
// is slow (here the host's first log call of the take-down, which takes
// most of the budget) leaves the queue's wait for a task set aside behind
// another host thread's run only what is left, so that the whole Uninit
// waits no longer than the budget the host was promised. The library's
// clock stands still but for the row's moves, so the budget is measured on
// it exactly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/take_down_budget.h"
#include "facade/jexobase.h"
#include "phone/runner.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "service/service.h"
#include "support/jexobase_test_host.h"
#include "support/phone_key_server.h"
#include "support/phone_test_host.h"
#include "support/recording_app_common.h"
#include "support/scoped_system_clock.h"
#include "support/service_test_host.h"
#include "support/take_down_spender.h"

namespace jexobase::testing {
namespace {

using std::chrono::nanoseconds;

// How long the slow step takes, on the library's clock: most of the budget.
constexpr nanoseconds kSlowStep = TakeDownBudget::kWhole * 4 / 5;
// How far the clock moves each time a wait is under way: a tenth of the
// budget, so that what the queue waits counts in tenths.
constexpr nanoseconds kSpendersMove = TakeDownBudget::kWhole / 10;

// One signed-in entry object, its take-down's clocks on the library's.
class SignedInOwner {
 public:
  virtual ~SignedInOwner() = default;
  virtual Manager& queue() = 0;
  virtual RecordingAppCommon& app() = 0;
  virtual void Uninit() = 0;
};

class SignedInFacade : public SignedInOwner {
 public:
  explicit SignedInFacade(IClock& clock) {
    signed_in_ = host_.InitAndSignIn();
    host_.facade().SetSteadyClock(&clock);
  }
  bool SignedIn() const { return signed_in_; }
  Manager& queue() override {
    return *host_.facade().getUserGCtx(JexobaseTestHost::kUID)->GetManager();
  }
  RecordingAppCommon& app() override { return host_.app(); }
  void Uninit() override { host_.jexobase().Uninit(); }

 private:
  JexobaseTestHost host_;
  bool signed_in_ = false;
};

class SignedInPhone : public SignedInOwner {
 public:
  explicit SignedInPhone(IClock& clock) {
    signed_in_ = host_.InitAndSignIn();
    host_.runner().SetSteadyClock(&clock);
  }
  bool SignedIn() const { return signed_in_; }
  Manager& queue() override { return *host_.runner().GetManager(); }
  RecordingAppCommon& app() override { return host_.app(); }
  void Uninit() override { host_.phone().Uninit(); }

 private:
  PhoneKeyServer key_server_;
  PhoneTestHost host_{key_server_.server, UserID("alice"), "phone-1"};
  bool signed_in_ = false;
};

class SignedInService : public SignedInOwner {
 public:
  explicit SignedInService(IClock& clock) {
    signed_in_ = host_.InitAndSignIn();
    host_.impl().SetClock(&clock);
    host_.impl().SetSteadyClock(&clock);
  }
  bool SignedIn() const { return signed_in_; }
  Manager& queue() override { return *host_.impl().GetGCtx()->GetManager(); }
  RecordingAppCommon& app() override { return host_.app(); }
  void Uninit() override { host_.service().Uninit(); }

 private:
  ServiceTestHost host_;
  bool signed_in_ = false;
};

struct Owner {
  const char* name;
  std::function<std::unique_ptr<SignedInOwner>(IClock& clock)> sign_in;
};

std::ostream& operator<<(std::ostream& out, const Owner& owner) { return out << owner.name; }

template <typename Signed>
Owner OwnerOf(const char* name) {
  return {name, [](IClock& clock) -> std::unique_ptr<SignedInOwner> {
            auto owner = std::make_unique<Signed>(clock);
            if (!owner->SignedIn()) return nullptr;
            return owner;
          }};
}

class UninitBudgetScenarioTest : public ::testing::TestWithParam<Owner> {
 protected:
  // Made before the row's host, it outlives it.
  ScopedSystemClock library_time_;
};

TEST_P(UninitBudgetScenarioTest, EveryStepSpendsTheOneBudgetFromUninit) {
  ManualClock& clock = library_time_.clock();
  const std::unique_ptr<SignedInOwner> owner = GetParam().sign_in(clock);
  ASSERT_NE(owner, nullptr) << "the sign-in failed";
  // A deletion set aside behind another host thread's run, which never
  // hands it back: the queue's take-down waits for it while the budget
  // lasts.
  std::unique_ptr<Task> deletion = std::make_unique<SecretStoreDeleteTask>("other-object-record");
  deletion->SetContext(Context::NewWorkerThreadContext(Context::JB_SERVICE));
  std::thread::id elsewhere;
  std::thread([&elsewhere] { elsewhere = std::this_thread::get_id(); }).join();
  ASSERT_NE(owner->queue().SetAside(deletion, elsewhere), 0u);
  owner->app().log().ReenterAt("OnJexobaseLog", [&] { clock.Advance(kSlowStep); });
  nanoseconds waited{0};
  {
    const testing::TakeDownSpender spender(clock, std::vector<nanoseconds>(100000, kSpendersMove));
    owner->Uninit();
    waited = spender.moved_forward();
  }
  ASSERT_TRUE(owner->app().log().Reentered()) << "the take-down made no host log call";
  // A wait that has just seen the budget spent is still registered until
  // it returns, and may be counted one more move.
  EXPECT_LE(kSlowStep + waited, TakeDownBudget::kWhole + kSpendersMove)
      << "Uninit spent "
      << std::chrono::duration_cast<std::chrono::milliseconds>(kSlowStep + waited).count()
      << " ms of the library's clock";
}

INSTANTIATE_TEST_SUITE_P(Owners, UninitBudgetScenarioTest,
                         ::testing::Values(OwnerOf<SignedInFacade>("Facade"),
                                           OwnerOf<SignedInPhone>("Phone"),
                                           OwnerOf<SignedInService>("Service")),
                         [](const ::testing::TestParamInfo<Owner>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace jexobase::testing
