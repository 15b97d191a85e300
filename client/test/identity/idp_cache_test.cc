#include "identity/idp_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "support/wait_for_cancel.h"

namespace jexobase {
namespace {

using Value = ErrorOrResult<int, ErrorDesc>;
using Cache = idp_internal::IdpCache<std::string, Value>;

TEST(IdpCacheTest, MakesEachKeyOnceAndKeepsFailuresLikeResults) {
  Cache cache;
  int makes = 0;
  auto ok = [&] { return Value(++makes); };
  auto failing = [&] {
    ++makes;
    return Value(ErrorDesc(30001, "no"));
  };

  const auto first = cache.GetForKey("a", ok);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(first.value.get_result(), 1);
  const auto again = cache.GetForKey("a", failing);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.value.get_result(), 1);

  EXPECT_FALSE(cache.GetForKey("b", failing).from_cache);
  const auto failed = cache.GetForKey("b", ok);
  EXPECT_TRUE(failed.from_cache);
  ASSERT_FALSE(failed.value.is_result());
  EXPECT_EQ(failed.value.get_error().get_error_code(), 30001);
  EXPECT_EQ(makes, 2);
}

TEST(IdpCacheTest, AnOutcomeThatIsNotKeptIsMadeAgainByTheNextAsker) {
  Cache cache;
  auto refuse_errors = [](const Value& v) { return v.is_result(); };
  EXPECT_FALSE(cache
                   .GetForKey(
                       "k", [] { return Value(ErrorDesc(3, "canceled")); }, refuse_errors)
                   .value.is_result());
  const auto made = cache.GetForKey(
      "k", [] { return Value(7); }, refuse_errors);
  EXPECT_FALSE(made.from_cache);
  EXPECT_EQ(made.value.get_result(), 7);
  EXPECT_TRUE(cache.GetForKey("k", [] { return Value(8); }).from_cache);
}

TEST(IdpCacheTest, ACreateThatThrowsKeepsNothing) {
  Cache cache;
  EXPECT_THROW(cache.GetForKey("k", Cache::Create()), std::bad_function_call);
  EXPECT_FALSE(cache.GetForKey("k", [] { return Value(1); }).from_cache);
}

TEST(IdpCacheThreadsTest, ConcurrentAskersShareOneMaking) {
  Cache cache;
  constexpr int kAskers = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> makes{0};
  std::atomic<int> made_here{0};
  auto create = [&] {
    ++makes;
    // Hold the making until every asker is on its way to the same entry.
    testing_util::Eventually([&] { return arrived.load() == kAskers; });
    return Value(42);
  };
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      ++arrived;
      const auto lookup = cache.GetForKey("same", create);
      EXPECT_EQ(lookup.value.get_result(), 42);
      if (!lookup.from_cache) ++made_here;
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(makes.load(), 1);
  EXPECT_EQ(made_here.load(), 1);
}

}  // namespace
}  // namespace jexobase
