// A read keyed with a provider's key, as a rotation of that key runs: it
// never starts while a rotation is under way, and one that a rotation
// overtook runs again with the key the rotation installed.

#include "devicekeys/settled_key_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/context.h"
#include "core/context_canceled_exception.h"
#include "core/held_reports.h"
#include "core/host_wait_check.h"
#include "core/public_call.h"
#include "core/settled_key_read.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/reloading_user_loader.h"
#include "support/check_failure.h"
#include "support/patience.h"
#include "support/posted_events.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"
#include "support/thread_states.h"
#include "telemetry/telemetry.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

// A rotation of the provider's key on a thread of its own: under way from
// its start until the test lets it end, installing its new key first, or
// failing and leaving the old one.
class RotationThread {
 public:
  RotationThread(DeviceKeyProvider& provider, std::optional<DeviceKey> new_key) {
    std::promise<void> began;
    std::future<void> begun = began.get_future();
    thread_ = std::thread(
        [&provider, new_key, began = std::move(began), end = end_.get_future()]() mutable {
          const DeviceKeyProvider::Rotation rotation(provider);
          began.set_value();
          (void)end.wait_for(testing::kPatience);
          if (new_key) provider.SetDeviceKey(std::make_unique<DeviceKey>(*new_key));
        });
    begun.wait();
  }
  ~RotationThread() {
    End();
    thread_.join();
  }
  // From any thread, as often as it likes.
  void End() {
    if (!ended_.exchange(true)) end_.set_value();
  }

 private:
  std::promise<void> end_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// What a run of a read reports as it meets a box it cannot open: an
// incident named by the key the run read with.
void ReportRun(GlobalContext& gctx, const std::shared_ptr<Context>& ctx, const std::string& key) {
  gctx.GetTelemetry()->QueueUnexpectedError(
      ctx, MeetingUserID(), UserID(key), MeetingUserID(), "", raradiver::v1::UE_PUK_UNBOX,
      std::make_exception_ptr(std::runtime_error("sealed to a key not carried")));
}

// The keys of the runs whose reports were posted, in order.
std::vector<std::string> ReportedRuns(testing::PostedEvents& posted) {
  std::vector<std::string> keys;
  for (const raradiver::v1::PostEventRequest& event : posted.Drain()) {
    keys.push_back(event.unexpected_error_event().associated_uid().id());
  }
  return keys;
}

struct RotationCase {
  const char* name;
  // Whether the rotation is under way when the read starts; else it starts
  // while the read runs, after it read the chain.
  bool under_way_first;
  // Whether the rotation installs a new key, or fails.
  bool installs;
  // Whether the read with the old key fails.
  bool old_key_fails;
  // The keys the read runs with, in order: 0 the old, 1 the new.
  std::vector<int> runs;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class SettledKeyLoadTest : public ::testing::TestWithParam<RotationCase> {
 protected:
  const DeviceKey old_key_ = DeviceKey::KeyGen();
  const DeviceKey new_key_ = DeviceKey::KeyGen();
  DeviceKeyProvider provider_{old_key_};
  testing::TestUserContext user_{"u1"};
  testing::PostedEvents posted_{user_};
  std::mutex mutex_;
  std::vector<int> runs_;

  int whose(const std::shared_ptr<Context>& ctx) const {
    return ctx->GetDeviceKey().PublicSigningKeyHex() == old_key_.PublicSigningKeyHex() ? 0 : 1;
  }
};

TEST_P(SettledKeyLoadTest, AReadRunsWithTheKeyNoRotationIsAboutToReplace) {
  const RotationCase& c = GetParam();
  const std::optional<DeviceKey> installed =
      c.installs ? std::optional<DeviceKey>(new_key_) : std::nullopt;
  std::optional<RotationThread> rotation;
  if (c.under_way_first) rotation.emplace(provider_, installed);
  const auto read = [&](const std::shared_ptr<Context>& keyed) {
    const int key = whose(keyed);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(key);
    }
    ReportRun(user_.gctx, keyed, std::to_string(key));
    // The rotation posts its link after this read of the chain.
    if (!rotation) rotation.emplace(provider_, installed);
    rotation->End();
    if (key == 0 && c.old_key_fails) throw std::runtime_error("sealed to a key not carried");
    return key;
  };
  const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  std::future<int> outcome =
      std::async(std::launch::async, [&] { return LoadWithSettledKey(ctx, provider_, read); });
  if (c.under_way_first) {
    ASSERT_TRUE(testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() +
                                                     testing::kPatience));
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_TRUE(runs_.empty()) << "a read started while a rotation was under way";
    }
    rotation->End();
  }
  ASSERT_EQ(outcome.wait_for(testing::kPatience), std::future_status::ready);
  if (c.old_key_fails && c.runs.back() == 0) {
    EXPECT_THROW(outcome.get(), std::runtime_error);
  } else {
    EXPECT_EQ(outcome.get(), c.runs.back());
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(runs_, c.runs);
  }
  EXPECT_EQ(ReportedRuns(posted_), std::vector<std::string>{std::to_string(c.runs.back())})
      << "a run the rotation overtook reported what it met";
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, SettledKeyLoadTest,
    ::testing::Values(RotationCase{"UnderWayFirst", true, true, false, {1}},
                      RotationCase{"UnderWayFirstAndFailing", true, false, false, {0}},
                      RotationCase{"DuringTheRead", false, true, false, {0, 1}},
                      RotationCase{"DuringAReadThatFailsForIt", false, true, true, {0, 1}},
                      RotationCase{"FailingDuringAReadThatFails", false, false, true, {0}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) {
      return std::string(info.param.name);
    });

// Rotations back to back, each beginning as the read runs with the key the
// one before installed: the keys the read ran with, in order, and its
// outcome (the key it stood with) or its failure.
struct BackToBack {
  std::vector<std::size_t> runs;
  std::future<std::size_t> outcome;
};

BackToBack RunUnderRotations(std::size_t rotations_count) {
  std::vector<DeviceKey> keys;
  for (std::size_t i = 0; i <= rotations_count; ++i) keys.push_back(DeviceKey::KeyGen());
  DeviceKeyProvider provider(keys[0]);
  std::vector<std::optional<RotationThread>> rotations(rotations_count);
  BackToBack seen;
  const auto read = [&](const std::shared_ptr<Context>& keyed) {
    std::size_t key = 0;
    while (keys[key].PublicSigningKeyHex() != keyed->GetDeviceKey().PublicSigningKeyHex()) ++key;
    seen.runs.push_back(key);
    // Each rotation posts its link after this read of the chain.
    if (key < rotations.size()) {
      rotations[key].emplace(provider, keys[key + 1]);
      rotations[key]->End();
    }
    return key;
  };
  const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  seen.outcome =
      std::async(std::launch::async, [&] { return LoadWithSettledKey(ctx, provider, read); });
  EXPECT_EQ(seen.outcome.wait_for(testing::kPatience), std::future_status::ready);
  return seen;
}

constexpr auto kRuns = static_cast<std::size_t>(kSettledKeyReadRuns);

std::vector<std::size_t> UpTo(std::size_t last) {
  std::vector<std::size_t> keys;
  for (std::size_t key = 0; key <= last; ++key) keys.push_back(key);
  return keys;
}

// Each read overtaken again on its rerun runs once more with the latest
// key, and the first run no rotation overtook stands.
TEST(SettledKeyRerunTest, AReadOvertakenAgainOnItsRerunRunsWithTheLatestKey) {
  BackToBack seen = RunUnderRotations(kRuns - 1);
  EXPECT_EQ(seen.outcome.get(), kRuns - 1) << "the read's outcome stood with a superseded key";
  EXPECT_EQ(seen.runs, UpTo(kRuns - 1));
}

// A read that every run of it sees overtaken gives up at the bound, and
// says so: no outcome read with a replaced key is handed out.
TEST(SettledKeyRerunTest, AReadOvertakenOnEveryRunGivesUpAtTheBound) {
  BackToBack seen = RunUnderRotations(kRuns + 2);
  try {
    (void)seen.outcome.get();
    ADD_FAILURE() << "an overtaken outcome was handed out";
  } catch (const ClientException& e) {
    EXPECT_NE(e.get_error_msg().find("rotated during each of"), std::string::npos)
        << e.get_error_msg();
  }
  EXPECT_EQ(seen.runs, UpTo(kRuns - 1));
}

// A read that gives up (its caller stops waiting for a rotation to end,
// or a rotation overtook every run) runs no more: its last run completed,
// and an incident it met reaches the server once, with the failure the
// caller gets, or with the outer read it is part of when that stands.
TEST(SettledKeyGiveUpTest, WhatTheLastRunReportedIsSentOnce) {
  struct Case {
    const char* name;
    // After the first run: whether the wait gives up, else each run is
    // overtaken.
    bool wait_gives_up;
    // Whether the read is part of an outer one whose outcome stands.
    bool nested;
    std::vector<std::string> reported;
  };
  const std::string last_run = "run " + std::to_string(kSettledKeyReadRuns);
  const std::vector<Case> cases = {
      {"TheWaitGivesUp", true, false, {"run 1"}},
      {"TheWaitGivesUpInsideAnOuterRead", true, true, {"run 1"}},
      {"EveryRunOvertaken", false, false, {last_run}},
      {"EveryRunOvertakenInsideAnOuterRead", false, true, {last_run}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestUserContext user("u1");
    testing::PostedEvents posted(user);
    const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
    Context::ReadKeySource::Settled latest;
    const auto settle = [&](const Context::ReadKeySource::Settled* since) {
      if (since && c.wait_gives_up) throw ContextCanceledException();
      if (since)
        latest = {std::make_shared<const DeviceKey>(DeviceKey::KeyGen()),
                  latest.rotations_begun + 1};
      return latest;
    };
    int runs = 0;
    const auto read = [&](const Context::ReadKeySource::Settled&) {
      ReportRun(user.gctx, ctx, "run " + std::to_string(++runs));
      return runs;
    };
    const auto gives_up = [&] { EXPECT_ANY_THROW((void)ReadWithSettledKey(*ctx, settle, read)); };
    if (c.nested) {
      RunReportHold outer(*ctx);
      gives_up();
      outer.Keep();
    } else {
      gives_up();
    }
    EXPECT_EQ(ReportedRuns(posted), c.reported);
  }
}

// A caller that gives up while a rotation is under way is answered
// cancelled at once, and nothing is read.
TEST(SettledKeyWaitTest, ACallerThatGivesUpDuringARotationIsAnsweredAtOnce) {
  DeviceKeyProvider provider(DeviceKey::KeyGen());
  const RotationThread rotation(provider, DeviceKey::KeyGen());
  const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
  bool read = false;
  std::future<void> outcome = std::async(std::launch::async, [&] {
    (void)LoadWithSettledKey(ctx, provider, [&](const std::shared_ptr<Context>&) {
      read = true;
      return true;
    });
  });
  ASSERT_TRUE(
      testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() + testing::kPatience));
  ctx->Cancel();
  ASSERT_EQ(outcome.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_ANY_THROW(outcome.get());
  EXPECT_FALSE(read);
}

// A host thread never waits for a rotation, which itself waits for the
// host's answers: a settle inside a public call is reported in the builds
// that check, whichever context it reads through and whether or not a
// rotation is under way at that moment.
TEST(SettledKeyWaitTest, ASettleInsideAPublicCallIsReported) {
  if (!HostWaitCheckEnabled()) GTEST_SKIP() << "this build checks no host waits";
  const testing::KeptCheckFailures kept("a read settling on the device key inside a public call");
  DeviceKeyProvider provider(DeviceKey::KeyGen());
  const std::vector<std::shared_ptr<Context>> contexts = {
      provider.MainCtxAllowNoDeviceKey(Context::JB_SERVICE),
      provider.WorkerCtx(Context::JB_SERVICE)};
  for (const std::shared_ptr<Context>& ctx : contexts) ctx->SettleDeviceKey();
  EXPECT_TRUE(kept.failures().empty()) << "a settle outside any public call was reported";
  {
    const PublicCall call;
    for (const std::shared_ptr<Context>& ctx : contexts) ctx->SettleDeviceKey();
  }
  EXPECT_EQ(kept.failures().size(), contexts.size());
}

// Contexts bound to the provider settle on its key before a read: one made
// before a rotation, or inside it, waits for it and then carries the key it
// installed, or the old one when it failed. A context given a key of its
// own reads with that key and does not wait.
struct BoundContextCase {
  const char* name;
  std::function<std::shared_ptr<Context>(const DeviceKeyProvider&)> make;
  bool bound;
};

void PrintTo(const BoundContextCase& c, std::ostream* os) { *os << c.name; }

class BoundContextTest
    : public ::testing::TestWithParam<std::tuple<BoundContextCase, bool /* installs */>> {};

TEST_P(BoundContextTest, AReadSettlesOnTheKeyTheRotationLeaves) {
  const auto& [c, installs] = GetParam();
  const DeviceKey old_key = DeviceKey::KeyGen();
  const DeviceKey new_key = DeviceKey::KeyGen();
  DeviceKeyProvider provider(old_key);
  const std::shared_ptr<Context> ctx = c.make(provider);
  std::optional<RotationThread> rotation;
  rotation.emplace(provider, installs ? std::optional<DeviceKey>(new_key) : std::nullopt);
  std::future<std::string> settled = std::async(std::launch::async, [ctx] {
    ctx->SettleDeviceKey();
    return ctx->GetDeviceKey().PublicSigningKeyHex();
  });
  if (c.bound) {
    ASSERT_TRUE(testing::WaitUntilOtherThreadsAsleep(std::chrono::steady_clock::now() +
                                                     testing::kPatience));
    EXPECT_NE(settled.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a read settled inside the rotation";
  }
  rotation.reset();
  ASSERT_EQ(settled.wait_for(testing::kPatience), std::future_status::ready);
  const DeviceKey& expected = c.bound && installs ? new_key : old_key;
  EXPECT_EQ(settled.get(), expected.PublicSigningKeyHex());
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, BoundContextTest,
    ::testing::Combine(
        ::testing::Values(
            BoundContextCase{
                "AWorkerContext",
                [](const DeviceKeyProvider& p) { return p.WorkerCtx(Context::JB_SERVICE); }, true},
            BoundContextCase{"AWorkerContextAllowingNoKey",
                             [](const DeviceKeyProvider& p) {
                               return p.WorkerCtxAllowNoDeviceKey(Context::JB_SERVICE);
                             },
                             true},
            BoundContextCase{
                "ACloneToAWorkerOfAMainContext",
                [](const DeviceKeyProvider& p) {
                  return p.MainCtxAllowNoDeviceKey(Context::JB_SERVICE)->CloneToWorker();
                },
                true},
            BoundContextCase{"AContextBoundLater",
                             [](const DeviceKeyProvider& p) {
                               auto ctx = Context::NewWorkerThreadContext(Context::JB_SERVICE);
                               p.BindContext(*ctx);
                               return ctx;
                             },
                             true},
            BoundContextCase{"AContextGivenTheKey",
                             [](const DeviceKeyProvider& p) {
                               auto ctx = p.WorkerCtx(Context::JB_SERVICE);
                               ctx->SetDeviceKey(p.GetDeviceKey());
                               return ctx;
                             },
                             false}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Installing" : "Failing");
    });

// The loader the service reads through, over a stand-in for the loader it
// wraps, whose first run of a load of a bound context sees the provider's
// key change before that load's chain is read: by a rotation that begins
// once the load has settled (it overtakes the load), or set outside every
// rotation, as the new device made for a revoked one is. The service's own
// loads (its refresh, escrow work, mail objects) go through here with the
// contexts the provider binds: each entry point, like a request's read,
// runs again with the key an overtaking rotation installed, and lets the
// outcome of a run stand over any other change. What a run reports goes
// only with the outcome that stands.
struct KeyChange {
  const char* name;
  std::function<void(DeviceKeyProvider&, const DeviceKey&)> change;
  // Whether the load runs again with the new key.
  bool reruns;
  // Whether the change comes after every run, each with a key of its own,
  // not only after the first: each run is overtaken, and the load gives up.
  bool every_run = false;
  // Instead of the change, a rotation left under way after the first run,
  // which the caller gives up waiting for.
  bool caller_gives_up = false;

  bool GivesUp() const { return every_run || caller_gives_up; }
};

class ChangingInnerLoader : public testing::StubUserLoader {
 public:
  ChangingInnerLoader(GlobalContext& gctx, DeviceKeyProvider& provider, DeviceKey new_key,
                      KeyChange change)
      : gctx_(gctx),
        provider_(provider),
        new_key_(std::move(new_key)),
        change_(std::move(change)) {}

  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override {
    run(ctx);
    return StubUserLoader::LoadUser(ctx, arg);
  }
  BatchResult LoadUserBatch(const std::shared_ptr<Context>& ctx,
                            const BatchRequest& args) override {
    run(ctx);
    return StubUserLoader::LoadUserBatch(ctx, args);
  }
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override {
    run(ctx);
    return StubUserLoader::DebugUser(ctx, uid, token);
  }

  // The key each run read with, in order.
  std::vector<std::string> keys;

 private:
  void run(const std::shared_ptr<Context>& ctx) {
    keys.push_back(ctx->GetDeviceKey().PublicSigningKeyHex());
    ReportRun(gctx_, ctx, keys.back());
    const bool first_ask_of_a_run = keys.size() == 1 || keys[keys.size() - 2] != keys.back();
    if (keys.size() == 1 && change_.caller_gives_up) {
      under_way_.emplace(provider_, new_key_);
      ctx->Cancel();
    } else if (keys.size() == 1 || (change_.every_run && first_ask_of_a_run)) {
      change_.change(provider_, change_.every_run ? DeviceKey::KeyGen() : new_key_);
    }
  }

  GlobalContext& gctx_;
  DeviceKeyProvider& provider_;
  const DeviceKey new_key_;
  const KeyChange change_;
  std::optional<RotationThread> under_way_;
};

struct LoaderEntry {
  const char* name;
  std::function<void(ReloadingUserLoader&, const std::shared_ptr<Context>&)> read;
  // The answers the wrapped loader gives first (a refused one, which the
  // load follows with a reload from scratch), and how many times a run
  // asks it then.
  std::function<void(testing::StubUserLoader&)> first_answers = [](testing::StubUserLoader&) {};
  std::size_t asks_per_run = 1;
};

void PrintTo(const LoaderEntry& e, std::ostream* os) { *os << e.name; }
void PrintTo(const KeyChange& c, std::ostream* os) { *os << c.name; }

class ChangedKeyLoaderReadTest
    : public ::testing::TestWithParam<std::tuple<LoaderEntry, KeyChange>> {};

TEST_P(ChangedKeyLoaderReadTest, ALoadRunsAgainOnlyWithTheKeyOfARotationThatOvertookIt) {
  const auto& [entry, change] = GetParam();
  testing::TestUserContext user("u1");
  testing::PostedEvents posted(user);
  const DeviceKey old_key = DeviceKey::KeyGen();
  const DeviceKey new_key = DeviceKey::KeyGen();
  DeviceKeyProvider provider(old_key);
  auto inner = std::make_unique<ChangingInnerLoader>(user.gctx, provider, new_key, change);
  ChangingInnerLoader& seen = *inner;
  entry.first_answers(seen);
  for (std::size_t i = 0; i < kRuns; ++i) seen.QueueUser(nullptr);
  seen.SetBatchAnswer(UserID("u2"), std::shared_ptr<const User>());
  seen.SetDebugReport("report");
  ReloadingUserLoader loader(&user.gctx, std::move(inner));
  const std::shared_ptr<Context> ctx = provider.WorkerCtx(Context::JB_SERVICE);
  std::future<void> read = std::async(std::launch::async, [&] { entry.read(loader, ctx); });
  ASSERT_EQ(read.wait_for(testing::kPatience), std::future_status::ready);
  if (change.GivesUp()) {
    EXPECT_ANY_THROW(read.get()) << "a load that gave up handed out an outcome";
  } else {
    EXPECT_NO_THROW(read.get());
  }
  if (change.every_run) {
    EXPECT_EQ(seen.keys.size(), entry.asks_per_run + kRuns - 1);
    EXPECT_EQ(ReportedRuns(posted), std::vector<std::string>(1, seen.keys.back()))
        << "what the last run of a load that gave up reported was not sent once";
    return;
  }
  const std::vector<std::string> once(entry.asks_per_run, old_key.PublicSigningKeyHex());
  std::vector<std::string> reran = once;
  reran.push_back(new_key.PublicSigningKeyHex());
  EXPECT_EQ(seen.keys, change.reruns ? reran : once)
      << (change.reruns ? "the load's outcome stood with the key the rotation replaced"
                        : "a key changed outside every rotation made the load run again");
  const std::vector<std::string> kept_run(1, new_key.PublicSigningKeyHex());
  EXPECT_EQ(ReportedRuns(posted), change.reruns ? kept_run : once)
      << "what a run reported was not sent with the outcome that stood, and only with it";
}

INSTANTIATE_TEST_SUITE_P(
    EachEntry, ChangedKeyLoaderReadTest,
    ::testing::Combine(
        ::testing::Values(
            LoaderEntry{"LoadUser",
                        [](ReloadingUserLoader& l, const std::shared_ptr<Context>& ctx) {
                          (void)l.LoadUser(ctx, LoadUserArg(UserID("u2")));
                        }},
            LoaderEntry{"LoadUserReloadedAfterARefusedAnswer",
                        [](ReloadingUserLoader& l, const std::shared_ptr<Context>& ctx) {
                          (void)l.LoadUser(ctx, LoadUserArg(UserID("u2")));
                        },
                        [](testing::StubUserLoader& inner) {
                          inner.QueueFailure(std::make_exception_ptr(
                              ClientException(1, "a refused answer", EXT_CODE_NONE)));
                        },
                        2},
            LoaderEntry{"LoadUserBatch",
                        [](ReloadingUserLoader& l, const std::shared_ptr<Context>& ctx) {
                          (void)l.LoadUserBatch(ctx, {{UserID("u2"), LoadUserArg(UserID("u2"))}});
                        }},
            LoaderEntry{"DebugUser",
                        [](ReloadingUserLoader& l, const std::shared_ptr<Context>& ctx) {
                          (void)l.DebugUser(ctx, UserID("u2"), {});
                        }}),
        ::testing::Values(KeyChange{"ARotationInstallingItsKey",
                                    [](DeviceKeyProvider& p, const DeviceKey& key) {
                                      RotationThread(p, key).End();
                                    },
                                    true},
                          KeyChange{"ARotationFailing",
                                    [](DeviceKeyProvider& p,
                                       const DeviceKey&) { RotationThread(p, std::nullopt).End(); },
                                    false},
                          KeyChange{"AKeySetOutsideEveryRotation",
                                    [](DeviceKeyProvider& p, const DeviceKey& key) {
                                      p.SetDeviceKey(std::make_unique<DeviceKey>(key));
                                    },
                                    false},
                          KeyChange{"ARotationAfterEveryRun",
                                    [](DeviceKeyProvider& p, const DeviceKey& key) {
                                      RotationThread(p, key).End();
                                    },
                                    true, true},
                          KeyChange{
                              "ARotationTheCallerGivesUpWaitingFor", {}, false, false, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A bound context that outlives its provider keeps the key it carries.
TEST(BoundContextLifeTest, AContextOutlivingItsProviderReadsWithItsKey) {
  const DeviceKey key = DeviceKey::KeyGen();
  std::shared_ptr<Context> ctx;
  {
    const DeviceKeyProvider provider(key);
    ctx = provider.WorkerCtx(Context::JB_SERVICE);
  }
  ctx->SettleDeviceKey();
  EXPECT_EQ(ctx->GetDeviceKey().PublicSigningKeyHex(), key.PublicSigningKeyHex());
}

}  // namespace
}  // namespace jexobase
