#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/insecure_rand.h"
#include "core/internal_error.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using jexobox::encryption::asymmetric::KeyPair;
using SigningPair = jexobox::signing::KeyPair;

// A key whose bytes are a recognisable pattern starting at seed.
DeviceKey patternKey(uint8_t seed) {
  SigningPair sp{};
  KeyPair ep{};
  for (std::size_t i = 0; i < sp.size(); ++i) sp[i] = static_cast<uint8_t>(seed + i);
  for (std::size_t i = 0; i < ep.size(); ++i) ep[i] = static_cast<uint8_t>(seed + 100 + i);
  return DeviceKey(sp, ep);
}

void expectSameKey(const DeviceKey& a, const DeviceKey& b) {
  EXPECT_TRUE(a.PublicSigningKey() == b.PublicSigningKey());
  EXPECT_TRUE(a.PublicEncryptionKey() == b.PublicEncryptionKey());
}

// ---- log trace ----

TEST(ContextTraceTest, TraceIsJLAndBase64OfFourNonZeroBytes) {
  for (int i = 0; i < 200; ++i) {
    Context ctx;
    const std::string trace = ctx.LogTrace();
    ASSERT_EQ(trace.size(), 8u) << trace;
    ASSERT_EQ(trace.substr(0, 2), "JL");
    // Strict decoding without padding accepts only the URL alphabet and
    // canonical trailing bits.
    const std::string bytes = base64::decode_url_strict(trace.substr(2), false);
    ASSERT_EQ(bytes.size(), 4u);
    for (char b : bytes) ASSERT_NE(b, '\0') << trace;
  }
}

TEST(ContextTraceTest, TraceBytesAreGeneratorDrawsOf255) {
  {
    std::lock_guard<std::mutex> lock(g_ctx_rand_mut);
    g_ctx_rand = 1;
  }
  Context ctx;
  std::string expected_bytes;
  uint64_t x = 1;
  for (int i = 0; i < 4; ++i) {
    x = x * 48271 % 2147483647;
    expected_bytes.push_back(static_cast<char>(x % 255 + 1));
  }
  EXPECT_EQ(ctx.LogTrace(), "JL" + base64::encode_url(expected_bytes));
}

TEST(ContextTraceTest, ResetAndPrefix) {
  Context ctx;
  const std::string first = ctx.LogTrace();
  ctx.WithLogTracePrefix("meet-");
  EXPECT_EQ(ctx.LogTrace(), "meet-" + first);
  ctx.ResetLogTrace();
  const std::string second = ctx.LogTrace();
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(second.substr(0, 2), "JL");
  EXPECT_NE(second, "meet-" + first);
}

// ---- thread kinds and source applications ----

TEST(ContextKindTest, FactoriesSetThreadKindAndSourceApp) {
  auto main = Context::NewMainThreadContext(Context::JB_MEETING);
  auto worker = Context::NewWorkerThreadContext(Context::JB_PHONE);
  auto any = Context::NewAnyThreadContext(Context::JB_SERVICE);
  Context plain;

  EXPECT_TRUE(main->IsMainThread());
  EXPECT_FALSE(main->IsWorkerThread());
  EXPECT_FALSE(worker->IsMainThread());
  EXPECT_TRUE(worker->IsWorkerThread());
  EXPECT_FALSE(any->IsMainThread());
  EXPECT_FALSE(any->IsWorkerThread());
  EXPECT_FALSE(plain.IsMainThread());
  EXPECT_FALSE(plain.IsWorkerThread());

  EXPECT_EQ(main->GetSrcApp(), Context::JB_MEETING);
  EXPECT_EQ(worker->GetSrcApp(), Context::JB_PHONE);
  EXPECT_EQ(any->GetSrcApp(), Context::JB_SERVICE);
  EXPECT_EQ(plain.GetSrcApp(), Context::NONE);
  any->SetSrcApp(Context::JB_VOICEMAIL);
  EXPECT_EQ(any->GetSrcApp(), Context::JB_VOICEMAIL);
}

TEST(ContextKindTest, SourceAppNames) {
  struct Case {
    int value;
    const char* name;
  };
  const Case cases[] = {
      {0, "NONE"},
      {1, "JB_SERVICE"},
      {2, "JB_JXMAIL"},
      {3, "JB_MEETING"},
      {4, "JB_WEBINAR"},
      {5, "JB_PHONE"},
      {6, "JB_VOICEMAIL"},
      {9, "<unknown ctx src app type: 9>"},
      {-1, "<unknown ctx src app type: -1>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(static_cast<Context::SourceApplication>(c.value)), c.name);
  }
}

// ---- clones ----

TEST(ContextCloneTest, CloneCopiesStateButGetsOwnCanceler) {
  auto src = Context::NewMainThreadContext(Context::JB_JXMAIL);
  src->SetBoolValue("a", true);
  src->SetBoolValue("b", false);
  src->SetDeviceKey(patternKey(7));

  auto clone = src->Clone();
  EXPECT_TRUE(clone->IsMainThread());
  EXPECT_EQ(clone->LogTrace(), src->LogTrace());
  EXPECT_EQ(clone->GetSrcApp(), Context::JB_JXMAIL);
  EXPECT_EQ(clone->GetBoolValue("a"), std::optional<bool>(true));
  EXPECT_EQ(clone->GetBoolValue("b"), std::optional<bool>(false));
  ASSERT_TRUE(clone->HasDeviceKey());
  expectSameKey(clone->GetDeviceKey(), patternKey(7));

  EXPECT_NE(clone->GetCanceler(), src->GetCanceler());
  src->Cancel();
  EXPECT_TRUE(src->IsCanceled());
  EXPECT_FALSE(clone->IsCanceled());

  // Later changes do not travel in either direction.
  clone->SetBoolValue("a", false);
  src->SetBoolValue("c", true);
  EXPECT_EQ(src->GetBoolValue("a"), std::optional<bool>(true));
  EXPECT_FALSE(clone->GetBoolValue("c").has_value());
}

TEST(ContextCloneTest, CancellingCloneLeavesSource) {
  auto src = Context::NewWorkerThreadContext(Context::NONE);
  auto clone = src->Clone();
  clone->Cancel();
  EXPECT_TRUE(clone->IsCanceled());
  EXPECT_FALSE(src->IsCanceled());
  // A clone of a cancelled context starts uncancelled.
  EXPECT_FALSE(clone->Clone()->IsCanceled());
}

TEST(ContextCloneTest, CloneWithoutDeviceKeyHasNone) {
  auto src = Context::NewAnyThreadContext(Context::NONE);
  EXPECT_FALSE(src->Clone()->HasDeviceKey());
}

TEST(ContextCloneTest, CloneToWorkerChangesOnlyTheClone) {
  auto main = Context::NewMainThreadContext(Context::JB_MEETING);
  auto worker = main->CloneToWorker();
  EXPECT_TRUE(worker->IsWorkerThread());
  EXPECT_FALSE(worker->IsMainThread());
  EXPECT_EQ(worker->LogTrace(), main->LogTrace());
  EXPECT_EQ(worker->GetSrcApp(), Context::JB_MEETING);
  EXPECT_TRUE(main->IsMainThread());
}

// ---- flags ----

TEST(ContextFlagsTest, UnsetIsEmptyNotFalse) {
  Context ctx;
  EXPECT_FALSE(ctx.GetBoolValue("x").has_value());
  ctx.SetBoolValue("x", false);
  EXPECT_EQ(ctx.GetBoolValue("x"), std::optional<bool>(false));
  ctx.SetBoolValue("x", true);
  EXPECT_EQ(ctx.GetBoolValue("x"), std::optional<bool>(true));
  EXPECT_FALSE(ctx.GetBoolValue("y").has_value());
}

// ---- device key ----

TEST(ContextDeviceKeyTest, MissingKeyIsClientError2002) {
  Context ctx;
  EXPECT_FALSE(ctx.HasDeviceKey());
  EXPECT_FALSE(ctx.GetDeviceKeyAllowNone().has_value());
  try {
    ctx.GetDeviceKey();
    FAIL() << "expected ClientException";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.get_error_code(), 2002);
    EXPECT_EQ(e.get_ext_code(), 0);
    EXPECT_EQ(e.get_error_msg(), "GetDeviceKey: device key not set");
  }
}

TEST(ContextDeviceKeyTest, StoresIndependentCopies) {
  Context ctx;
  {
    DeviceKey original = patternKey(1);
    ctx.SetDeviceKey(original);
  }  // the original is gone; the context holds its own copy
  ASSERT_TRUE(ctx.HasDeviceKey());
  expectSameKey(ctx.GetDeviceKey(), patternKey(1));
  ASSERT_TRUE(ctx.GetDeviceKeyAllowNone().has_value());
  expectSameKey(*ctx.GetDeviceKeyAllowNone(), patternKey(1));

  ctx.SetDeviceKey(patternKey(50));
  expectSameKey(ctx.GetDeviceKey(), patternKey(50));
}

TEST(DeviceKeyTest, CopyAndAssignKeepAllBytes) {
  DeviceKey a = patternKey(3);
  DeviceKey b(a);
  expectSameKey(a, b);
  DeviceKey c = patternKey(90);
  c = a;
  expectSameKey(c, a);
  // Public halves come from the tails of the two pairs.
  EXPECT_EQ(a.PublicSigningKey()[0], static_cast<uint8_t>(3 + 66));
  EXPECT_EQ(a.PublicEncryptionKey()[0], static_cast<uint8_t>(3 + 100 + 34));
}

// ---- cancellation ----

TEST(ContextCancelTest, ThrowOnCanceled) {
  Context ctx;
  EXPECT_FALSE(ctx.IsCanceled());
  EXPECT_NO_THROW(ctx.ThrowOnCanceled());
  ctx.Cancel();
  EXPECT_TRUE(ctx.IsCanceled());
  EXPECT_TRUE(ctx.GetCanceler()->isCanceled());
  try {
    ctx.ThrowOnCanceled();
    FAIL() << "expected ContextCanceledException";
  } catch (const ContextCanceledException& e) {
    EXPECT_EQ(e.get_error_code(), 3);
    EXPECT_EQ(e.get_ext_code(), 16);
    EXPECT_STREQ(e.what(), "3: context canceled");
  }
}

TEST(ContextCancelTest, DuplicateCallbackNameIsRejectedAndFirstKept) {
  Context ctx;
  std::vector<std::string> ran;
  ctx.AddCancelCallback("cb", [&] { ran.push_back("first"); });
  try {
    ctx.AddCancelCallback("cb", [&] { ran.push_back("second"); });
    FAIL() << "expected InternalError";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_error_code(), 1);
    EXPECT_EQ(e.get_ext_code(), 52);
    EXPECT_EQ(e.get_error_msg(), "callback key already exists");
  }
  ctx.Cancel();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

TEST(ContextCancelTest, RemovedCallbackDoesNotRunAndNameIsFree) {
  Context ctx;
  int removed = 0;
  int replacement = 0;
  ctx.AddCancelCallback("cb", [&] { ++removed; });
  ctx.RemoveCancelCallback("cb");
  ctx.RemoveCancelCallback("never-added");
  ctx.AddCancelCallback("cb", [&] { ++replacement; });
  ctx.Cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(replacement, 1);
}

TEST(ContextCancelTest, CallbacksRunOnceAndLateOnesWaitForNextCancel) {
  Context ctx;
  int early = 0;
  int late = 0;
  ctx.AddCancelCallback("early", [&] { ++early; });
  ctx.Cancel();
  EXPECT_EQ(early, 1);

  ctx.AddCancelCallback("late", [&] { ++late; });
  EXPECT_EQ(late, 0);
  // The table was emptied, so the early name can be taken again.
  ctx.AddCancelCallback("early", [&] { ++early; });
  ctx.Cancel();
  EXPECT_EQ(late, 1);
  EXPECT_EQ(early, 2);
  EXPECT_TRUE(ctx.IsCanceled());
}

TEST(ContextCancelTest, ThrowingCallbackDoesNotStopOthers) {
  Context ctx;
  int ran = 0;
  ctx.AddCancelCallback("a", [&] {
    ++ran;
    throw std::runtime_error("a");
  });
  ctx.AddCancelCallback("b", [&] {
    ++ran;
    throw std::logic_error("b");
  });
  ctx.AddCancelCallback("c", [&] { ++ran; });
  ctx.AddCancelCallback("empty", std::function<void()>());  // bad_function_call
  EXPECT_NO_THROW(ctx.Cancel());
  EXPECT_EQ(ran, 3);
}

TEST(ContextCancelTest, CallbackMayUseTheCanceler) {
  Context ctx;
  bool saw_cancelled = false;
  ctx.AddCancelCallback("reentrant", [&] {
    saw_cancelled = ctx.IsCanceled();
    ctx.AddCancelCallback("reentrant", [] {});
    ctx.RemoveCancelCallback("reentrant");
    std::mutex mu;
    std::condition_variable cv;
    ctx.RemoveCancelCVWaiter(ctx.AddCancelCVWaiter(&cv, &mu));
  });
  ctx.Cancel();
  EXPECT_TRUE(saw_cancelled);
}

TEST(ContextCancelTest, WaiterIndexesStayValidAfterRemoval) {
  Context ctx;
  std::mutex mu;
  std::condition_variable a, b, c;
  EXPECT_EQ(ctx.AddCancelCVWaiter(&a, &mu), 0u);
  EXPECT_EQ(ctx.AddCancelCVWaiter(&b, &mu), 1u);
  ctx.RemoveCancelCVWaiter(0);
  EXPECT_EQ(ctx.AddCancelCVWaiter(&c, &mu), 2u);
  ctx.RemoveCancelCVWaiter(2);
  ctx.RemoveCancelCVWaiter(2);    // twice
  ctx.RemoveCancelCVWaiter(100);  // never handed out
  EXPECT_NO_THROW(ctx.Cancel());
}

TEST(ContextCancelTest, WaiterWithoutConditionVariableOrMutexIsRefused) {
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  EXPECT_THROW(ctx.AddCancelCVWaiter(nullptr, &mu), InternalError);
  EXPECT_THROW(ctx.AddCancelCVWaiter(&cv, nullptr), InternalError);
  // Refused registrations take no slot.
  EXPECT_EQ(ctx.AddCancelCVWaiter(&cv, &mu), 0u);
}

// Waiters blocked on their own condition variables and one shared mutex; the
// canceller holds none of their locks. Half of the rounds cancel before the
// waiters have registered, half after.
TEST(ContextCancelTest, CancelWakesWaitersWithoutLosingARace) {
  constexpr int kRounds = 200;
  constexpr int kWaiters = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = Context::NewWorkerThreadContext(Context::NONE);
    std::mutex mu;
    std::vector<std::condition_variable> cvs(kWaiters);
    std::atomic<int> registered{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.emplace_back([&, w] {
        std::unique_lock<std::mutex> lock(mu);
        const std::size_t index = ctx->AddCancelCVWaiter(&cvs[w], &mu);
        ++registered;
        // The limit only turns a lost wake-up into a failure instead of a hang.
        const bool ok =
            cvs[w].wait_for(lock, std::chrono::seconds(30), [&] { return ctx->IsCanceled(); });
        ctx->RemoveCancelCVWaiter(index);
        if (ok) ++woken;
      });
    }
    if (round % 2 == 0) {
      while (registered.load() < kWaiters) std::this_thread::yield();
    }
    ctx->Cancel();
    for (auto& t : waiters) t.join();
    ASSERT_EQ(woken.load(), kWaiters) << "round " << round;
  }
}

// The cancellation lands exactly between the waiter's predicate test and its
// block: the predicate reads the flag (not cancelled), then holds on, with the
// waiter's mutex still held, until Cancel has set the flag, and only then
// returns its stale answer so that the waiter blocks. A Cancel that notified
// without taking the waiter's mutex would have notified before the block, and
// the waiter would sleep for its whole limit.
TEST(ContextCancelTest, CancelBetweenPredicateTestAndBlockIsNotLost) {
  auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> in_window{false};
  bool woken = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    const std::size_t index = ctx->AddCancelCVWaiter(&cv, &mu);
    bool first = true;
    woken = cv.wait_for(lock, std::chrono::seconds(30), [&] {
      const bool canceled = ctx->IsCanceled();
      if (first) {
        first = false;
        in_window = true;
        while (!ctx->IsCanceled()) std::this_thread::yield();
      }
      return canceled;
    });
    ctx->RemoveCancelCVWaiter(index);
  });
  while (!in_window.load()) std::this_thread::yield();
  ctx->Cancel();
  waiter.join();
  EXPECT_TRUE(woken);
}

// A waiter may remove itself, with its mutex held, while a Cancel is waiting
// for that mutex, and then free the mutex and condition variable at once.
TEST(ContextCancelTest, WaiterRemovedWhileCancelWaitsForItsMutexIsLeftAlone) {
  auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  auto mu = std::make_unique<std::mutex>();
  auto cv = std::make_unique<std::condition_variable>();
  mu->lock();
  const std::size_t index = ctx->AddCancelCVWaiter(cv.get(), mu.get());
  std::thread canceller([&] { ctx->Cancel(); });
  // The flag is set before Cancel turns to the waiters; from then on it is
  // trying the mutex held here.
  while (!ctx->IsCanceled()) std::this_thread::yield();
  ctx->RemoveCancelCVWaiter(index);
  mu->unlock();
  mu.reset();  // a Cancel that still touched them would use freed memory
  cv.reset();
  canceller.join();
}

// Waiters come and go, and free their mutex and condition variable, while
// other threads cancel: no Cancel touches a waiter after its removal.
TEST(ContextCancelTest, WaitersComingAndGoingDuringCancelsAreSafe) {
  constexpr int kWaiters = 4;
  constexpr int kLoops = 200;
  auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  std::atomic<bool> done{false};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      for (int i = 0; i < kLoops; ++i) {
        auto mu = std::make_unique<std::mutex>();
        auto cv = std::make_unique<std::condition_variable>();
        std::unique_lock<std::mutex> lock(*mu);
        const std::size_t index = ctx->AddCancelCVWaiter(cv.get(), mu.get());
        cv->wait_for(lock, std::chrono::seconds(30), [&] { return ctx->IsCanceled(); });
        ctx->RemoveCancelCVWaiter(index);
      }
    });
  }
  std::thread canceller([&] {
    while (!done.load()) ctx->Cancel();
  });
  for (auto& t : waiters) t.join();
  done = true;
  canceller.join();
  EXPECT_TRUE(ctx->IsCanceled());
}

// Cancel from another thread while the waiter sleeps in a long wait.
TEST(ContextCancelTest, CancelFromAnotherThreadWakesSleepingWaiter) {
  auto ctx = Context::NewWorkerThreadContext(Context::NONE);
  std::mutex mu;
  std::condition_variable cv;
  std::thread canceller;
  {
    std::unique_lock<std::mutex> lock(mu);
    const std::size_t index = ctx->AddCancelCVWaiter(&cv, &mu);
    canceller = std::thread([&] { ctx->Cancel(); });
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ctx->IsCanceled(); }));
    ctx->RemoveCancelCVWaiter(index);
  }
  canceller.join();
}

}  // namespace
}  // namespace jexobase
