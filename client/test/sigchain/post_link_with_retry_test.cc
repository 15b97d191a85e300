// Posting a chain link with bounded, growing, randomised retries, driven by
// the manual clock.

#include "sigchain/post_link_with_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/client_exception.h"
#include "core/sigchain_server_error.h"
#include "support/logged_messages.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StubUserLoader;
using namespace std::chrono_literals;

// Even n gives code 27 and odd n gives 35, so a run of failures goes through both codes, and the
// number in the text tells the attempts apart in logs and in the combined error.
SigchainServerError Retryable(int n) {
  return SigchainServerError(static_cast<RaradiverErrorCode>(n % 2 == 0 ? 27 : 35),
                             "busy " + std::to_string(n));
}

// The code under test blocks on the manual clock, so a test whose post must wait needs a second
// thread to advance it. Run does this and records the waits. Call Use first, as it installs the
// retry settings.
class PostLinkWithRetryTest : public ::testing::Test {
 protected:
  void Use(RetrySettings settings) {
    user.gctx.setUserLoader(std::make_unique<StubUserLoader>(settings));
  }

  // A post that fails retryably `failures` times, then succeeds.
  std::function<void(const std::shared_ptr<Context>&)> FailingTimes(int failures) {
    // The count lives in the fixture, not in the closure: a second FailingTimes in the same test
    // carries on from the current value of posts unless the test resets it.
    return [this, failures](const std::shared_ptr<Context>&) {
      const int n = posts++;
      if (n < failures) throw Retryable(n);
    };
  }

  // Runs PostLinkWithRetry on a worker and moves the clock through each
  // wait: to a millisecond short of the logged wait (the worker must still
  // wait), then to its end. Returns what the post threw in the end.
  std::exception_ptr Run(const std::function<void(const std::shared_ptr<Context>&)>& post) {
    // A plain variable is enough here: the worker writes it, and this thread reads it only after
    // join.
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      try {
        sigchain_utils::PostLinkWithRetry(&user.gctx, user.ctx, "PostDeviceAdd", post,
                                          [this](const std::shared_ptr<Context>&) { ++reloads; });
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    });
    while (!done) {
      // No waiter means that the worker is still running or has finished, so poll and look at done
      // again.
      if (user.clock.waiters() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // Taken before the clock moves, because the reload that follows a wait is the sign that the
      // wait has ended.
      const int reloads_before = reloads;
      const int64_t wait = LastLoggedWaitMs();
      user.clock.Advance(std::chrono::milliseconds(wait - 1));
      // Real time, which gives a worker that woke too early the chance to reload and be caught by
      // the check below.
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(reloads, reloads_before) << "woke before the logged wait of " << wait << " ms";
      // Ends the wait exactly. The loop below then holds until the reload has run, so that the
      // next pass cannot take the same wait for a new one.
      user.clock.Advance(1ms);
      while (reloads == reloads_before) std::this_thread::sleep_for(1ms);
      waits.push_back(wait);
    }
    worker.join();
    return error;
  }

  std::vector<std::string> Lines() const {
    return testing::LoggedMessages(user.logger, "sigchain_utils", "PostLinkWithRetry");
  }

  // Needs a retrying line as the newest line of the log. From "(1/5) after 73ms wait" it returns
  // 73; the 8 is the length of ") after ".
  int64_t LastLoggedWaitMs() const {
    const std::string line = Lines().back();
    const std::size_t after = line.find(") after ") + 8;
    return std::stoll(line.substr(after, line.find("ms wait") - after));
  }

  std::vector<std::string> RetryingLines() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      // rfind with position 0 matches only at the start of the line, which leaves out the
      // "transient" lines.
      if (line.rfind("PostLinkWithRetry retrying", 0) == 0) out.push_back(line);
    }
    return out;
  }

  testing::TestUserContext user;
  // Atomic because the worker changes the counters while the test thread reads them.
  std::atomic<int> posts{0};
  std::atomic<int> reloads{0};
  std::vector<int64_t> waits;
};

TEST_F(PostLinkWithRetryTest, FourRetryableFailuresThenSuccess) {
  Use({5, 50, 50});
  const int64_t start = user.clock.UTCnow();
  EXPECT_EQ(Run(FailingTimes(4)), nullptr);
  EXPECT_EQ(posts, 5);
  EXPECT_EQ(reloads, 4);
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_GE(waits[0], 51);
  EXPECT_LE(waits[0], 100);
  // Each wait adds the base of 50 and a fresh random 1 to 50 to the one before, so the fourth lies
  // between 204 and 400 ms.
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GE(waits[i] - waits[i - 1], 51) << i;
    EXPECT_LE(waits[i] - waits[i - 1], 100) << i;
  }
  // The clock counts nanoseconds and moves only in Run, so the time passed is the sum of the
  // logged waits.
  EXPECT_EQ(user.clock.UTCnow() - start, (waits[0] + waits[1] + waits[2] + waits[3]) * 1000000);
  const std::vector<std::string> retrying = RetryingLines();
  ASSERT_EQ(retrying.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(retrying[i], "PostLinkWithRetry retrying (" + std::to_string(i + 1) + "/5) after " +
                               std::to_string(waits[i]) +
                               "ms wait to PostDeviceAdd err: " + Retryable(i).what());
  }
  EXPECT_EQ(Lines()[0], "transient sigchain server error: busy 0, for PostDeviceAdd, will retry");
}

TEST_F(PostLinkWithRetryTest, FiveRetryableFailures) {
  Use({5, 50, 50});
  const std::exception_ptr error = Run(FailingTimes(5));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(posts, 5);
  // One less than the posts: the last failure is followed by neither a wait nor a reload.
  EXPECT_EQ(reloads, 4);
  EXPECT_EQ(waits.size(), 4u);
  try {
    std::rethrow_exception(error);
  } catch (const SigchainServerError& e) {
    // The error that leaves is that of the last attempt, n = 4, hence the even code 27.
    EXPECT_EQ(e.get_error_msg(), "busy 4");
    EXPECT_EQ(static_cast<int>(e.get_api_code()), 27);
  }
  std::string combined;
  for (int i = 0; i < 5; ++i) {
    combined += "err " + std::to_string(i) + ": " + Retryable(i).what() + ",";
  }
  EXPECT_EQ(
      Lines().back(),
      "PostLinkWithRetry failed despite 5 retries: for PostDeviceAdd combined_err: " + combined);
}

TEST_F(PostLinkWithRetryTest, PermanentAndOtherErrorsLeaveAtOnce) {
  Use({5, 50, 50});
  // The very object thrown comes back.
  const std::exception_ptr permanent = std::make_exception_ptr(
      SigchainServerError(static_cast<RaradiverErrorCode>(3), "no such chain"));
  const void* thrown = nullptr;
  try {
    std::rethrow_exception(permanent);
  } catch (const SigchainServerError& e) {
    // Caught by reference, since a copy would have another address and the comparison below would
    // fail.
    thrown = &e;
  }
  const std::exception_ptr error = Run([&](const std::shared_ptr<Context>&) {
    ++posts;
    std::rethrow_exception(permanent);
  });
  try {
    std::rethrow_exception(error);
  } catch (const SigchainServerError& e) {
    EXPECT_EQ(&e, thrown);
    EXPECT_FALSE(e.IsRetryable());
  }
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(reloads, 0);
  EXPECT_THAT(Lines(), ElementsAre("permanent sigchain server error: no such chain"));
  EXPECT_EQ(user.logger.entries().back().level, LogLevel_Error);

  // Not a server error: no log line, no retry.
  const std::size_t lines = Lines().size();
  const std::exception_ptr other = Run([&](const std::shared_ptr<Context>&) {
    ++posts;
    throw ClientException(1, "bad link", EXT_CODE_NONE);
  });
  EXPECT_THROW(std::rethrow_exception(other), ClientException);
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(Lines().size(), lines);

  // A failing reload leaves too, after one wait.
  const std::exception_ptr reload_error = [&] {
    std::exception_ptr out;
    // Run would not do here: it holds until reloads changes, and this reload throws without
    // counting.
    std::thread worker([&] {
      try {
        sigchain_utils::PostLinkWithRetry(
            &user.gctx, user.ctx, "RevokeDevice", FailingTimes(100),
            [](const std::shared_ptr<Context>&) { throw std::runtime_error("reload failed"); });
      } catch (...) {
        out = std::current_exception();
      }
    });
    while (user.clock.waiters() == 0) std::this_thread::sleep_for(1ms);
    // Longer than the first wait can be, which is 100 ms with these settings.
    user.clock.Advance(1s);
    worker.join();
    return out;
  }();
  EXPECT_THROW(std::rethrow_exception(reload_error), std::runtime_error);
}

TEST_F(PostLinkWithRetryTest, ZeroJitterAndZeroDelay) {
  // No random part: the waits are exact multiples of the base.
  Use({3, 50, 0});
  EXPECT_EQ(Run(FailingTimes(2)), nullptr);
  EXPECT_THAT(waits, ElementsAre(50, 100));

  // No wait at all: the retries need no clock.
  Use({3, 0, 0});
  // Without the reset the count would start at 3, past both failures, and nothing would be
  // retried.
  posts = 0;
  // Called on the test thread, where a real wait would hang because nobody advances the clock.
  sigchain_utils::PostLinkWithRetry(&user.gctx, user.ctx, "PostDeviceRename", FailingTimes(2),
                                    [](const std::shared_ptr<Context>&) {});
  EXPECT_EQ(posts, 3);
  EXPECT_THAT(RetryingLines().back(), HasSubstr("(2/3) after 0ms wait"));
}

TEST_F(PostLinkWithRetryTest, ZeroAttemptsStillPostsOnce) {
  Use({0, 50, 50});
  sigchain_utils::PostLinkWithRetry(&user.gctx, user.ctx, "MaybeProvisionRoot", FailingTimes(0),
                                    [](const std::shared_ptr<Context>&) {});
  EXPECT_EQ(posts, 1);

  // A retryable failure is not hidden behind a normal return.
  posts = 0;
  EXPECT_THROW(
      sigchain_utils::PostLinkWithRetry(&user.gctx, user.ctx, "MaybeProvisionRoot", FailingTimes(1),
                                        [this](const std::shared_ptr<Context>&) { ++reloads; }),
      SigchainServerError);
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(reloads, 0);
  // The limit of 0 is raised to 1, and the message reports the raised value.
  EXPECT_THAT(Lines().back(), HasSubstr("failed despite 1 retries: for MaybeProvisionRoot"));
}

}  // namespace
}  // namespace jexobase
