#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "identity/idp_manager_test_env.h"
#include "support/internal_error_matchers.h"
#include "support/wait_for_cancel.h"
#include "util/fqdn.h"

namespace jexobase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The extended code of every error rebuilt from a kept failure.
constexpr int kRebuilt = 117;

const FQDN kIdp("idp.example.net");

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(needle) != std::string::npos;
  return count;
}

TEST(IdpClientCacheTest, AFailedMakingIsKeptAndThrownAgain) {
  IdpManagerTestEnv env;
  env.manager.make = [](const std::shared_ptr<Context>&,
                        const FQDN&) -> std::unique_ptr<IIdpClient> {
    throw ClientException(1, "LoadOpenIDConfiguration: can't parse openid configuration: x",
                          static_cast<InternalErrorExtendedCode>(116));
  };
  const auto failure = testing_util::ThrowsInternalError<ClientException>(
      1, kRebuilt,
      "internal error during create_func(IdpClient): LoadOpenIDConfiguration: can't parse openid "
      "configuration: x");
  auto get = [&] { env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp); };
  EXPECT_THAT(get, failure);
  EXPECT_THAT(get, failure);
  EXPECT_EQ(env.manager.makes.load(), 1);
  EXPECT_THAT(env.Logged("create_func(IdpClient)"),
              ElementsAre("Creating IdpClient for idp.example.net...",
                          HasSubstr("Failed to create IdpClient for idp.example.net: <error "
                                    "code:1>: internal error during create_func(IdpClient)")));
  EXPECT_THAT(
      env.Logged("getIdpClientWithCache"),
      ::testing::Contains("Result for: idp.example.net, is_result: false, from_cache: true"));
}

TEST(IdpClientCacheTest, SpellingsThatDifferInCaseShareOneClient) {
  IdpManagerTestEnv env;
  const auto first = env.manager.getIdpClientWithCache(env.WorkerCtx(), FQDN("IdP.Example.NET"));
  const auto second = env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp);
  EXPECT_EQ(first, second);
  EXPECT_EQ(env.manager.makes.load(), 1);
  EXPECT_THAT(env.Logged("create_func(IdpClient)"),
              ElementsAre("Creating IdpClient for idp.example.net...",
                          "Created IdpClient for idp.example.net"));
}

TEST(IdpClientCacheTest, WithTheCacheDisabledEveryAskerGetsANewClient) {
  IdpManagerTestEnv env(/*disable_cache=*/true);
  const auto first = env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp);
  const auto second = env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp);
  EXPECT_NE(first, second);
  EXPECT_EQ(env.manager.makes.load(), 2);
  EXPECT_EQ(countContaining(env.Logged("getIdpClientWithCache"),
                            "Skipping IdpClient cache because disable_cache is set"),
            2u);
}

TEST(IdpClientCacheThreadsTest, ConcurrentAskersShareOneMakeIDPClient) {
  IdpManagerTestEnv env;
  constexpr int kAskers = 6;
  std::atomic<int> arrived{0};
  env.manager.make = [&](const std::shared_ptr<Context>&, const FQDN&) {
    testing_util::Eventually([&] { return arrived.load() == kAskers; });
    return std::make_unique<InertIdpClient>();
  };
  std::vector<std::shared_ptr<IIdpClient>> clients(kAskers);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      const std::shared_ptr<Context> ctx = env.WorkerCtx();
      ++arrived;
      clients[i] = env.manager.getIdpClientWithCache(ctx, kIdp);
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(env.manager.makes.load(), 1);
  for (const auto& client : clients) EXPECT_EQ(client, clients[0]);
  const std::vector<std::string> results = env.Logged("getIdpClientWithCache");
  EXPECT_EQ(countContaining(results, "from_cache: false"), 1u);
  EXPECT_EQ(countContaining(results, "from_cache: true"), std::size_t{kAskers - 1});
}

TEST(IdpClientCacheThreadsTest, ACancelledMakingIsMadeAgainByTheNextAsker) {
  IdpManagerTestEnv env;
  std::atomic<bool> first_entered{false};
  env.manager.make = [&](const std::shared_ptr<Context>& ctx, const FQDN&) {
    if (!first_entered.exchange(true)) {
      testing_util::waitForCancel(ctx);
      ctx->ThrowOnCanceled();
    }
    return std::make_unique<InertIdpClient>();
  };
  const std::shared_ptr<Context> cancelled = env.WorkerCtx();
  std::thread maker([&] {
    EXPECT_THAT([&] { env.manager.getIdpClientWithCache(cancelled, kIdp); },
                testing_util::ThrowsInternalError<InternalError>(3, kRebuilt,
                                                                 HasSubstr("context canceled")));
  });
  ASSERT_TRUE(testing_util::Eventually([&] { return first_entered.load(); }));
  std::shared_ptr<IIdpClient> waiter_client;
  std::thread waiter(
      [&] { waiter_client = env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp); });
  cancelled->Cancel();
  maker.join();
  waiter.join();

  ASSERT_NE(waiter_client, nullptr);
  EXPECT_EQ(env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp), waiter_client);
  EXPECT_EQ(env.manager.makes.load(), 2);
}

TEST(IdpClientCacheThreadsTest, ASlowProviderHoldsUpNeitherOtherProvidersNorCancelledAskers) {
  IdpManagerTestEnv env;
  const FQDN slow("slow.example");
  std::promise<void> started;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  env.manager.make = [&](const std::shared_ptr<Context>&, const FQDN& idp) {
    if (idp.ToString() == slow.ToString()) {
      started.set_value();
      // Bounded, so that a regression fails instead of hanging.
      released.wait_for(std::chrono::seconds(3));
    }
    return std::make_unique<InertIdpClient>();
  };
  std::atomic<bool> slow_made{false};
  std::thread maker([&] {
    env.manager.getIdpClientWithCache(env.WorkerCtx(), slow);
    slow_made = true;
  });
  started.get_future().wait();
  const std::shared_ptr<Context> cancelled = env.WorkerCtx();
  std::atomic<bool> gave_up_while_slow{false};
  std::thread waiter([&] {
    EXPECT_THROW(env.manager.getIdpClientWithCache(cancelled, slow), ContextCanceledException);
    gave_up_while_slow = !slow_made;
  });
  testing_util::LetArrive();

  EXPECT_NE(env.manager.getIdpClientWithCache(env.WorkerCtx(), kIdp), nullptr);
  EXPECT_FALSE(slow_made.load());
  cancelled->Cancel();
  waiter.join();
  EXPECT_TRUE(gave_up_while_slow.load());
  release.set_value();
  maker.join();
  EXPECT_EQ(env.manager.makes.load(), 2);
}

}  // namespace
}  // namespace jexobase::testing
