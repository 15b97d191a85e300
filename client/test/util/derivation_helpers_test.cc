// Anonymous user ids, the key-pack meeting-value key, the list splitter, the
// retry switch and the boundary that turns exceptions into reported errors.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "util/anonymous_uid.h"
#include "util/meeting_value_key.h"
#include "util/retry_time.h"
#include "util/run_with_report_callback_err.h"
#include "util/split_cmake_string_array.h"

namespace jexobase {
namespace {

TEST(AnonymousUidTest, PrefixAndEightRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string uid = anonymousUID();
    ASSERT_EQ(uid.size(), 16u) << uid;
    EXPECT_EQ(uid.substr(0, 5), "anon_");
    const std::string rest = uid.substr(5);
    for (char c : rest) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_')
          << uid;
    }
    EXPECT_EQ(base64::decode_url_strict(rest, false).size(), 8u) << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(MeetingValueKeyTest, FirstTenBytesInHex) {
  EXPECT_EQ(pkpHashToMeetingValueKey(std::array<uint8_t, 32>{}), std::string(20, '0'));
  std::array<uint8_t, 32> hash{};
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(pkpHashToMeetingValueKey(hash), "a0a1a2a3a4a5a6a7a8a9");
}

TEST(SplitCMakeStringArrayTest, SplitsAtEveryComma) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"abc", {"abc"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {",", {"", ""}},
      {" a , b ", {" a ", " b "}},
      {"\"a,b\"", {"\"a", "b\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCMakeStringArray(c.text), c.parts) << c.text;
}

TEST(RetryTimeTest, ProductionKeepsRetryTimes) {
  EXPECT_EQ(retryTimeOrZeroDuringTests(std::chrono::milliseconds(1500)),
            std::chrono::milliseconds(1500));
}

class RunWithReportCallbackErrTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx_ = Context::NewAnyThreadContext(Context::NONE);
  std::vector<ErrorDesc> reported_;
  std::function<void(const std::shared_ptr<Context>&, const ErrorDesc&)> on_error_ =
      [this](const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
        EXPECT_EQ(ctx, ctx_);
        reported_.push_back(error);
      };
};

TEST_F(RunWithReportCallbackErrTest, ReturningFunctionReportsNothing) {
  int calls = 0;
  EXPECT_TRUE(runWithReportCallbackErr(
      ctx_, "Op", [&] { ++calls; }, on_error_));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(RunWithReportCallbackErrTest, ThrownErrorsAreConvertedAndReportedOnce) {
  struct Case {
    std::function<void()> fn;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { throw ClientException(5, "bad request", static_cast<InternalErrorExtendedCode>(7)); },
       5, "internal error during Op: bad request"},
      {[] { throw std::runtime_error("boom"); }, 1, "error during Op: boom"},
      {[] { throw 42; }, 1, "an unexpected error has occurred during Op"},
  };
  for (const auto& c : cases) {
    reported_.clear();
    EXPECT_FALSE(runWithReportCallbackErr(ctx_, "Op", c.fn, on_error_));
    ASSERT_EQ(reported_.size(), 1u) << c.message;
    EXPECT_EQ(reported_[0].get_error_code(), c.code);
    EXPECT_EQ(reported_[0].get_error_msg(), c.message);
  }
}

TEST_F(RunWithReportCallbackErrTest, EmptyFunctionCountsAsThrowing) {
  EXPECT_FALSE(runWithReportCallbackErr(ctx_, "Op", std::function<void()>(), on_error_));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].get_error_code(), 1);
  EXPECT_EQ(reported_[0].get_error_msg().rfind("error during Op: ", 0), 0u)
      << reported_[0].get_error_msg();
}

TEST_F(RunWithReportCallbackErrTest, FailuresOfTheReporterReachTheCaller) {
  const auto throwing_fn = [] { throw std::runtime_error("boom"); };
  EXPECT_THROW(runWithReportCallbackErr(ctx_, "Op", throwing_fn, nullptr), std::bad_function_call);
  EXPECT_THROW(runWithReportCallbackErr(ctx_, "Op", throwing_fn,
                                        [](const std::shared_ptr<Context>&, const ErrorDesc&) {
                                          throw std::logic_error("reporter failed");
                                        }),
               std::logic_error);
  // An empty reporter is never called when nothing fails.
  EXPECT_TRUE(runWithReportCallbackErr(
      ctx_, "Op", [] {}, nullptr));
}

}  // namespace
}  // namespace jexobase
