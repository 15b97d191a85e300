#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/outside_wait.h"
#include "identity/idp_client.h"
#include "identity/idp_client_env.h"
#include "identity/jwk_verification_error.h"
#include "support/canceling_watcher.h"
#include "support/fake_idp.h"
#include "support/patience.h"
#include "support/test_jws_signer.h"
#include "util/json.h"

namespace jexobase {
namespace {

using testing::CancelingWatcher;
using testing::FakeHTTPAnswer;
using testing::FakeIdp;
using testing::IdpClientEnv;
using testing::kPatience;
using testing::TestJwsSigner;

constexpr std::int64_t kNow = 1700000000;

// Tells once, when the watched thread first waits for what another thread
// holds, or when it is told the watched call ended without such a wait.
class WaitOrEndSignal final : public OutsideWaitWatcher {
 public:
  void WaitBegins(const std::string& origin, bool for_the_host, std::uint64_t) override {
    if (origin.empty() && !for_the_host) Tell();
  }
  void WaitEnds() override {}
  void Tell() {
    if (!told_.exchange(true)) told.set_value();
  }

  std::promise<void> told;

 private:
  std::atomic<bool> told_{false};
};

// The provider rotated its key in; the client holds the set of the old
// key only, and its last fetch is due. The first asker's fetch of the new
// set is held back at the provider while a second asker comes.
struct RotationInFlight {
  RotationInFlight() {
    env.user.clock.Set(kNow * 1000000000);
    env.idp.SetKeySet(TestJwsSigner::KeySet({old_key.PublicJwk()}));
    env.Loaded();
    env.idp.SetKeySet(TestJwsSigner::KeySet({old_key.PublicJwk(), new_key.PublicJwk()}));
    env.user.clock.Advance(std::chrono::minutes(1));
    env.idp.HoldKeySetAnswers();
  }

  std::string token(const TestJwsSigner& by) const { return by.Sign("RS256", claims); }

  std::size_t fetches() const { return env.idp.RequestCount(FakeIdp::kJwksPath); }

  // Starts the first asker, with a new-key token, and returns once its
  // fetch is held back.
  std::future<Json::Value> firstAskerFetching(const std::shared_ptr<Context>& ctx) {
    std::future<Json::Value> first = std::async(
        std::launch::async, [this, ctx] { return env.client.VerifyIDToken(ctx, token(new_key)); });
    EXPECT_TRUE(env.idp.WaitForHeldKeySetRequests(1));
    return first;
  }

  // Starts the second asker under `watcher` and returns once it waits for
  // what another thread holds or its call has ended.
  std::future<Json::Value> secondAsker(const std::shared_ptr<Context>& ctx,
                                       const std::string& second_token, OutsideWaitWatcher& watcher,
                                       WaitOrEndSignal& signal) {
    std::future<Json::Value> second =
        std::async(std::launch::async, [this, ctx, second_token, &watcher, &signal] {
          const OutsideWaitWatch watch(&watcher);
          try {
            Json::Value payload = env.client.VerifyIDToken(ctx, second_token);
            signal.Tell();
            return payload;
          } catch (...) {
            signal.Tell();
            throw;
          }
        });
    EXPECT_EQ(signal.told.get_future().wait_for(kPatience), std::future_status::ready);
    return second;
  }

  IdpClientEnv env;
  const TestJwsSigner old_key{testpki::KeyType::kRsa2048, "idp-key-1"};
  const TestJwsSigner new_key{testpki::KeyType::kRsa2048, "idp-key-2"};
  const Json::Value claims = json::makeObject({{"iss", "https://idp.test"},
                                               {"iat", Json::Int64(kNow - 60)},
                                               {"exp", Json::Int64(kNow + 3600)}});
};

// A second asker whose token the held set refuses while the first asker's
// fetch is in flight waits for that fetch and is judged by the set it
// brought: the provider's new-key token verifies, a forgery is refused,
// and neither fetches the set itself.
TEST(IdpClientKeySetWaitThreadsTest, AnAskerFindingAFetchInFlightIsJudgedByTheSetItBrings) {
  struct Row {
    const char* name;
    bool genuine;
  };
  for (const Row& row : {Row{"signed by the new key", true}, Row{"forged under its kid", false}}) {
    SCOPED_TRACE(row.name);
    RotationInFlight staged;
    const TestJwsSigner forger{testpki::KeyType::kRsa2048, "idp-key-2"};
    std::future<Json::Value> first = staged.firstAskerFetching(staged.env.ctx->Clone());
    WaitOrEndSignal signal;
    std::future<Json::Value> second =
        staged.secondAsker(staged.env.ctx->Clone(),
                           staged.token(row.genuine ? staged.new_key : forger), signal, signal);
    staged.env.idp.ReleaseKeySetAnswers();
    EXPECT_EQ(first.get(), staged.claims);
    if (row.genuine) {
      EXPECT_EQ(second.get(), staged.claims);
    } else {
      EXPECT_ANY_THROW(second.get());
    }
    EXPECT_EQ(staged.fetches(), 2u);
  }
}

// The second asker's wait ends with its own context's cancel, whatever the
// fetch it waits for does; that fetch goes on for the first asker.
TEST(IdpClientKeySetWaitThreadsTest, AWaitingAskersCancelEndsItsWait) {
  RotationInFlight staged;
  std::future<Json::Value> first = staged.firstAskerFetching(staged.env.ctx->Clone());
  const std::shared_ptr<Context> waiter = staged.env.ctx->Clone();
  CancelingWatcher canceling(*waiter);
  WaitOrEndSignal signal;
  std::future<Json::Value> second =
      staged.secondAsker(waiter, staged.token(staged.new_key), canceling, signal);
  EXPECT_THROW(second.get(), ContextCanceledException);
  staged.env.idp.ReleaseKeySetAnswers();
  EXPECT_EQ(first.get(), staged.claims);
  EXPECT_EQ(staged.fetches(), 2u);
}

// The first asker gives its fetch up while the second waits for it: the
// second fetches the set itself at once and its token verifies.
TEST(IdpClientKeySetWaitThreadsTest, AFetchGivenUpWhileAnotherWaitsIsMadeByTheWaiter) {
  RotationInFlight staged;
  const std::shared_ptr<Context> giving_up = staged.env.ctx->Clone();
  std::future<Json::Value> first = staged.firstAskerFetching(giving_up);
  WaitOrEndSignal signal;
  std::future<Json::Value> second =
      staged.secondAsker(staged.env.ctx->Clone(), staged.token(staged.new_key), signal, signal);
  giving_up->Cancel();
  staged.env.idp.FailRequests(FakeIdp::kJwksPath, FakeHTTPAnswer::TransportError("gone"), 1);
  staged.env.idp.ReleaseKeySetAnswers();
  EXPECT_THROW(first.get(), ContextCanceledException);
  EXPECT_EQ(second.get(), staged.claims);
  EXPECT_EQ(staged.fetches(), 3u);
}

// The fetch the second asker waits for fails at the provider: both askers
// are refused by the set they held, and the waiter makes no fetch of its
// own, so refused tokens still cost one fetch a minute at most.
TEST(IdpClientKeySetWaitThreadsTest, AFetchThatFailsRefusesItsWaiterWithoutAFetchOfItsOwn) {
  RotationInFlight staged;
  std::future<Json::Value> first = staged.firstAskerFetching(staged.env.ctx->Clone());
  WaitOrEndSignal signal;
  std::future<Json::Value> second =
      staged.secondAsker(staged.env.ctx->Clone(), staged.token(staged.new_key), signal, signal);
  staged.env.idp.FailRequests(FakeIdp::kJwksPath, FakeHTTPAnswer::Status(500));
  staged.env.idp.ReleaseKeySetAnswers();
  EXPECT_THROW(first.get(), JWKVerificationError);
  EXPECT_THROW(second.get(), JWKVerificationError);
  // The first load, then the one fetch's five tries.
  EXPECT_EQ(staged.fetches(), 6u);
}

}  // namespace
}  // namespace jexobase
