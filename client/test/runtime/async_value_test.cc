#include "runtime/async_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/async_value_timeout_error.h"
#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/internal_error.h"
#include "support/civil_steps.h"
#include "support/clock_waiting_work.h"
#include "support/internal_error_matchers.h"
#include "support/manual_clock.h"
#include "support/patience.h"
#include "support/thread_states.h"

namespace jexobase {
namespace {

using std::chrono::nanoseconds;
using testing_util::ThrowsInternalError;

using Timeout = std::optional<nanoseconds>;

std::shared_ptr<Context> worker() { return Context::NewWorkerThreadContext(Context::NONE); }

// The waits a reader can make: without a deadline, with a time-out given as an
// optional, and with a plain duration.
struct WaitForm {
  std::string name;
  std::function<std::string const&(AsyncValue<std::string> const&, std::shared_ptr<Context> const&)>
      wait;
};

std::vector<WaitForm> waitForms() {
  return {
      {"untimed",
       [](auto const& v, auto const& ctx) -> std::string const& {
         return v.WaitForResolveAndGet(ctx, Timeout());
       }},
      {"optional",
       [](auto const& v, auto const& ctx) -> std::string const& {
         return v.WaitForResolveAndGet(ctx, Timeout(std::chrono::hours(1)));
       }},
      {"duration",
       [](auto const& v, auto const& ctx) -> std::string const& {
         return v.WaitForResolveAndGet(ctx, nanoseconds(std::chrono::hours(1)));
       }},
  };
}

TEST(AsyncValueTest, ResolvedValueIsReturnedByEveryFormOfWait) {
  for (bool refuse : {false, true}) {
    AsyncValue<std::string> value(g_systemClock, refuse);
    EXPECT_FALSE(value.IsResolved());
    EXPECT_FALSE(value.HasValue(worker()));
    EXPECT_FALSE(value.HasException(worker()));
    value.SetValue("answer");
    EXPECT_TRUE(value.IsResolved());
    EXPECT_TRUE(value.HasValue(worker()));
    EXPECT_FALSE(value.HasException(worker()));
    for (auto const& form : waitForms()) {
      EXPECT_EQ(form.wait(value, worker()), "answer") << form.name;
      EXPECT_EQ(form.wait(value, Context::NewAnyThreadContext(Context::NONE)), "answer")
          << form.name;
      // The same stored value every time, by reference.
      EXPECT_EQ(&form.wait(value, worker()), &form.wait(value, worker())) << form.name;
    }
  }
}

TEST(AsyncValueTest, ReadersOnOtherThreadsAreWokenByTheWriter) {
  constexpr int kReaders = 4;
  auto value = std::make_shared<AsyncValue<std::string>>(g_systemClock, true);
  std::shared_ptr<AsyncValueReader<std::string>> reader = value;
  std::shared_ptr<AsyncValueWriter<std::string>> writer = value;
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Half wait without limit, half with one that never passes.
      got[i] = i % 2 == 0 ? reader->WaitForResolveAndGet(worker(), Timeout())
                          : reader->WaitForResolveAndGet(worker(), nanoseconds::max());
    });
  }
  std::thread writing([&] { writer->SetValue("late"); });
  writing.join();
  for (auto& t : readers) t.join();
  for (auto const& g : got) EXPECT_EQ(g, "late");
}

TEST(AsyncValueTest, SecondResolutionIsRefusedAndTheFirstStays) {
  struct Case {
    std::string name;
    bool first_is_value;
    bool second_is_value;
  };
  for (auto const& c : std::vector<Case>{{"value, value", true, true},
                                         {"value, exception", true, false},
                                         {"exception, value", false, true},
                                         {"exception, exception", false, false}}) {
    SCOPED_TRACE(c.name);
    AsyncValue<std::string> value(g_systemClock, false);
    auto resolve = [&](bool with_value, std::string const& text) {
      if (with_value) {
        value.SetValue(text);
      } else {
        value.SetException(std::make_exception_ptr(std::runtime_error(text)));
      }
    };
    resolve(c.first_is_value, "first");
    EXPECT_THAT([&] { resolve(c.second_is_value, "second"); },
                ThrowsInternalError<InternalError>(1, 28, "AsyncValue is already resolved"));
    if (c.first_is_value) {
      EXPECT_EQ(value.WaitForResolveAndGet(worker(), Timeout()), "first");
    } else {
      EXPECT_TRUE(value.HasException(worker()));
      EXPECT_FALSE(value.HasValue(worker()));
      EXPECT_THAT([&] { value.WaitForResolveAndGet(worker(), Timeout()); },
                  ::testing::ThrowsMessage<std::runtime_error>("first"));
    }
  }
}

TEST(AsyncValueTest, StoredExceptionReachesEveryReader) {
  AsyncValue<int> value(g_systemClock, false);
  value.SetException(std::make_exception_ptr(std::logic_error("broken")));
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT([&] { value.WaitForResolveAndGet(worker(), nanoseconds(0)); },
                ::testing::ThrowsMessage<std::logic_error>("broken"));
  }
}

// A subclass that did not give itself its own copy: its base's would cut
// it down.
class UncopiedError : public ClientException {
 public:
  UncopiedError() : ClientException(5, "uncopied", EXT_CODE_NONE) {}
};

// The object `error` holds.
std::exception const* objectOf(std::exception_ptr const& error) {
  try {
    std::rethrow_exception(error);
  } catch (std::exception const& e) {
    return &e;
  }
}

// Every reader gets an exception of the stored class with its text: a copy
// of its own for the library's classes and a plain runtime error, the very
// object for any other class.
TEST(AsyncValueTest, EachReaderGetsItsOwnCopyOfTheStoredClass) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    bool copied;
  };
  for (auto const& c : std::vector<Case>{
           {"library class", std::make_exception_ptr(ClientException(7, "refused", EXT_CODE_NONE)),
            true},
           {"plain runtime error", std::make_exception_ptr(std::runtime_error("plain")), true},
           {"subclass without a copy", std::make_exception_ptr(UncopiedError()), false},
           {"other class", std::make_exception_ptr(std::logic_error("other")), false}}) {
    SCOPED_TRACE(c.name);
    AsyncValue<int> value(g_systemClock, false);
    value.SetException(c.error);
    std::exception const* const written = objectOf(c.error);
    std::vector<std::exception const*> read;
    for (int reader = 0; reader < 2; ++reader) {
      try {
        value.WaitForResolveAndGet(worker(), Timeout());
        ADD_FAILURE() << "nothing thrown";
      } catch (std::exception const& e) {
        EXPECT_EQ(typeid(e), typeid(*written));
        EXPECT_STREQ(e.what(), written->what());
        read.push_back(&e);
      }
    }
    ASSERT_EQ(read.size(), 2u);
    if (c.copied) {
      EXPECT_NE(read[0], written);
      EXPECT_NE(read[1], written);
    } else {
      EXPECT_EQ(read[0], written);
      EXPECT_EQ(read[1], written);
    }
  }
}

// The writer's thread drops its error after the reader has read its copy and
// let go of the slot. The flag is relaxed, so, like the runtime's count of
// an exception object's holders, it orders nothing for the thread sanitizer:
// a reader handed the writer's own object would be seen reading what the
// writer's thread frees.
TEST(AsyncValueTest, AReaderReadsNothingTheWritersThreadFrees) {
  auto value = std::make_shared<AsyncValue<int>>(g_systemClock, false);
  std::atomic<bool> done_reading{false};
  std::atomic<bool> dropped{false};
  std::thread writer([&, slot = std::shared_ptr<AsyncValueWriter<int>>(value)]() mutable {
    std::exception_ptr error = std::make_exception_ptr(
        ClientException(7, "refused by the service", static_cast<InternalErrorExtendedCode>(42)));
    slot->SetException(error);
    slot.reset();
    const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (!done_reading.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    error = nullptr;
    dropped = true;
  });
  EXPECT_THAT([&] { value->WaitForResolveAndGet(worker(), Timeout()); },
              ThrowsInternalError<ClientException>(7, 42, "refused by the service"));
  value.reset();
  done_reading.store(true, std::memory_order_relaxed);
  writer.join();
  EXPECT_TRUE(dropped);
}

TEST(AsyncValueTest, MainThreadWaitIsRefusedOnlyBySlotsThatSaySo) {
  AsyncValue<std::string> refusing(g_systemClock, true);
  AsyncValue<std::string> allowing(g_systemClock, false);
  refusing.SetValue("v");
  allowing.SetValue("v");
  auto main = Context::NewMainThreadContext(Context::JB_MEETING);
  for (auto const& form : waitForms()) {
    SCOPED_TRACE(form.name);
    // Refused although the value is there.
    EXPECT_THAT([&] { form.wait(refusing, main); },
                ThrowsInternalError<InternalError>(
                    1, 133, "Cannot block waiting for AsyncValue resolution on the main thread"));
    EXPECT_EQ(form.wait(allowing, main), "v");
  }
  // The refusal concerns blocking only.
  EXPECT_TRUE(refusing.HasValue(main));
}

TEST(AsyncValueTest, UnresolvedSlotTimesOutWhenTheClockPassesTheDeadline) {
  testing::ManualClock clock;
  AsyncValue<std::string> value(&clock, true);
  std::atomic<bool> timed_out{false};
  std::thread reader([&] {
    try {
      value.WaitForResolveAndGet(worker(), nanoseconds(std::chrono::seconds(2)));
    } catch (AsyncValueTimeoutError const&) {
      timed_out = true;
    }
  });
  // Only once the reader is waiting: its deadline is 2 s after the time it
  // read on entry.
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(2));
  reader.join();
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(value.IsResolved());
}

// What resolves a slot is outside the library: every wait ends at the
// shorter of the deadline it names and the slot's longest wait.
struct BoundedWait {
  std::string name;
  std::optional<nanoseconds> slot_bound;
  Timeout timeout;
  std::chrono::milliseconds ends_after;
};

void PrintTo(BoundedWait const& wait, std::ostream* os) { *os << wait.name; }

class AsyncValueBoundTest : public ::testing::TestWithParam<BoundedWait> {};

TEST_P(AsyncValueBoundTest, EveryWaitEndsAtTheSlotsLongestWaitAtTheLatest) {
  testing::ManualClock clock;
  const BoundedWait& form = GetParam();
  const auto value = form.slot_bound
                         ? std::make_unique<AsyncValue<std::string>>(&clock, true, *form.slot_bound)
                         : std::make_unique<AsyncValue<std::string>>(&clock, true);
  EXPECT_THROW(testing::ExpectWorkPausesOn(
                   clock, {form.ends_after}, [] { return std::size_t{0}; },
                   [&] { value->WaitForResolveAndGet(worker(), form.timeout); }),
               AsyncValueTimeoutError);
  EXPECT_FALSE(value->IsResolved());
}

constexpr std::chrono::milliseconds kLongest =
    std::chrono::duration_cast<std::chrono::milliseconds>(AsyncValue<std::string>::kLongestWait);

INSTANTIATE_TEST_SUITE_P(
    EveryForm, AsyncValueBoundTest,
    ::testing::Values(
        BoundedWait{"NoDeadline", std::nullopt, Timeout(), kLongest},
        BoundedWait{"ALongerDeadline", std::nullopt, Timeout(std::chrono::hours(1)), kLongest},
        BoundedWait{"AShorterDeadline", std::nullopt, Timeout(std::chrono::seconds(2)),
                    std::chrono::seconds(2)},
        BoundedWait{"NoDeadlineOnASlotOfItsOwnBound", nanoseconds(std::chrono::seconds(10)),
                    Timeout(), std::chrono::seconds(10)},
        BoundedWait{"ALongerDeadlineOnASlotOfItsOwnBound", nanoseconds(std::chrono::seconds(10)),
                    Timeout(std::chrono::minutes(1)), std::chrono::seconds(10)}),
    [](auto const& info) { return info.param.name; });

// A step of the civil clock (a time server's correction) moves no time-out:
// set back an hour, a reader would wait that hour longer; set forward, it
// would time out at once.
class AsyncValueCivilStepTest : public ::testing::TestWithParam<int> {};

TEST_P(AsyncValueCivilStepTest, AStepOfTheCivilClockMovesNoTimeOut) {
  testing::ManualClock clock;
  AsyncValue<std::string> value(&clock, false);
  std::atomic<bool> timed_out{false};
  std::promise<void> left;
  std::thread reader([&] {
    try {
      value.WaitForResolveAndGet(worker(), nanoseconds(std::chrono::seconds(10)));
    } catch (AsyncValueTimeoutError const&) {
      timed_out = true;
    }
    left.set_value();
  });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.StepCivilTime(std::chrono::hours(GetParam()));
  clock.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(
      testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() + testing::kPatience));
  EXPECT_FALSE(timed_out) << "the step ended the wait early";
  clock.Advance(std::chrono::seconds(1));
  const bool ended = left.get_future().wait_for(testing::kPatience) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the step put the time-out off";
  // A wait put off still ends, so that the row does too.
  if (!ended) value.SetValue("released");
  reader.join();
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, AsyncValueCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST(AsyncValueTest, PastDeadlineStillReturnsAResolvedValue) {
  testing::ManualClock clock;
  AsyncValue<std::string> value(&clock, false);
  value.SetValue("ready");
  EXPECT_EQ(value.WaitForResolveAndGet(worker(), nanoseconds(0)), "ready");
  EXPECT_EQ(value.WaitForResolveAndGet(worker(), nanoseconds(-5)), "ready");
  AsyncValue<std::string> empty(&clock, false);
  EXPECT_THROW(empty.WaitForResolveAndGet(worker(), nanoseconds(0)), AsyncValueTimeoutError);
}

// Cancelling the reader's Context wakes its wait, timed or not; the timed
// one runs on the system clock with a limit of an hour, so only the wake-up
// can end it.
TEST(AsyncValueTest, CancellingTheReadersContextEndsItsWait) {
  for (auto const& form : waitForms()) {
    SCOPED_TRACE(form.name);
    for (int round = 0; round < 20; ++round) {
      AsyncValue<std::string> value(g_systemClock, true);
      auto ctx = worker();
      auto other = worker();
      std::atomic<bool> canceled{false};
      std::thread reader([&] {
        try {
          form.wait(value, ctx);
        } catch (ContextCanceledException const&) {
          canceled = true;
        }
      });
      ctx->Cancel();
      reader.join();
      EXPECT_TRUE(canceled);
      // Other readers are not affected.
      value.SetValue("after");
      EXPECT_EQ(form.wait(value, other), "after");
    }
  }
}

TEST(AsyncValueTest, CancelledReaderSeesAnExceptionWhereOthersSeeTheValue) {
  AsyncValue<std::string> value(g_systemClock, false);
  auto canceled = worker();
  canceled->Cancel();
  // Unresolved: a cancelled context already counts as an exception.
  EXPECT_TRUE(value.HasException(canceled));
  EXPECT_FALSE(value.IsResolved());

  value.SetValue("v");
  EXPECT_TRUE(value.IsResolved());
  EXPECT_FALSE(value.HasValue(canceled));
  EXPECT_TRUE(value.HasException(canceled));
  EXPECT_THROW(value.WaitForResolveAndGet(canceled, Timeout()), ContextCanceledException);
  EXPECT_EQ(value.WaitForResolveAndGet(worker(), Timeout()), "v");
}

TEST(AsyncValueTest, StoredExceptionWinsOverCancellation) {
  AsyncValue<std::string> value(g_systemClock, false);
  value.SetException(std::make_exception_ptr(std::runtime_error("stored")));
  auto canceled = worker();
  canceled->Cancel();
  EXPECT_THAT([&] { value.WaitForResolveAndGet(canceled, Timeout()); },
              ::testing::ThrowsMessage<std::runtime_error>("stored"));
}

TEST(AsyncValueTest, NullContextOrClockIsRefused) {
  EXPECT_THROW(AsyncValue<int>(nullptr, false), InternalError);
  AsyncValue<int> value(g_systemClock, false);
  value.SetValue(1);
  EXPECT_THROW(value.WaitForResolveAndGet(nullptr, Timeout()), InternalError);
  EXPECT_THROW(value.HasValue(nullptr), InternalError);
  EXPECT_THROW(value.HasException(nullptr), InternalError);
}

}  // namespace
}  // namespace jexobase
