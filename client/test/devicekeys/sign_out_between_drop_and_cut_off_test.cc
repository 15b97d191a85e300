// A sign-out's deletion that a take-back ends once the owner's Uninit has
// dropped what was set aside, before its cut-off: nothing of the queue
// runs then, so the host hears the sign-out failed there and then, never
// nothing because the cut-off landed inside the deletion's run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "service/service_tasks.h"
#include "support/in_memory_secret_store.h"
#include "support/recording_jexo_app_service.h"

namespace jexobase {
namespace {

const std::string kRecord = "device-record";

// How the deletion comes back to the queue once the drop is over.
struct Ending {
  const char* name;
  void (*end)(Manager& queue, std::unique_ptr<Task> deletion);
};

std::ostream& operator<<(std::ostream& out, const Ending& ending) { return out << ending.name; }

std::shared_ptr<Context> hostCtx() { return Context::NewMainThreadContext(Context::JB_SERVICE); }

const Ending kEndings[] = {
    // Let go by the run it waited behind (the tasks of its name).
    {"LetGo",
     [](Manager& queue, std::unique_ptr<Task> deletion) {
       queue.PushLetGo(Context::NewWorkerThreadContext(Context::JB_SERVICE), std::move(deletion));
     }},
    // Held back behind another host thread's run, then taken back.
    {"HeldBackThenTakenBack",
     [](Manager& queue, std::unique_ptr<Task> deletion) {
       deletion->SetContext(Context::NewWorkerThreadContext(Context::JB_SERVICE));
       std::thread::id elsewhere;
       std::thread([&elsewhere] { elsewhere = std::this_thread::get_id(); }).join();
       const std::uint64_t id = queue.SetAside(deletion, elsewhere);
       ASSERT_NE(id, 0u);
       ASSERT_TRUE(queue.TakeBack(id));
       queue.EndTakenBack(id);
     }},
};

class SignOutBetweenDropAndCutOffTest : public ::testing::TestWithParam<Ending> {};

TEST_P(SignOutBetweenDropAndCutOffTest, TheHostHearsTheSignOutFailedBeforeTheCutOff) {
  testing::RecordingJexoAppService app;
  testing::InMemorySecretStore store;
  store.Set(kRecord, {1});
  // Shared, as a queue that sets a task aside is (Manager::SetAside).
  std::shared_ptr<Manager> shared_queue = std::make_shared<Manager>(&app, &store);
  Manager& queue = *shared_queue;

  const auto deletions = std::make_shared<AwaitedDeletions>();
  auto deletion = std::make_unique<SecretStoreDeleteTask>(kRecord);
  deletions->Add(*deletion);
  ASSERT_EQ(deletions->Behind(
                std::make_unique<OnLogoutAndDeprovisionTask>(UserID("u1"), "hw-1", deletions)),
            nullptr);

  // The owner's Uninit, up to its cut-off.
  queue.Shutdown(hostCtx());
  queue.DropSetAside();
  // Were the deletion run now, the cut-off would land inside its store call.
  store.DuringNextDelete([&queue] { queue.CutHostOff(); });
  GetParam().end(queue, std::move(deletion));
  queue.CutHostOff();

  EXPECT_EQ(app.log().Count("OnLogoutAndDeprovision"), 0u)
      << "the host was told of a sign-out that left a record";
  const std::vector<ErrorDesc> errors = app.Errors();
  ASSERT_EQ(errors.size(), 1u) << "the host was not told the sign-out failed";
  EXPECT_THAT(errors[0].get_error_msg(), ::testing::HasSubstr("OnLogoutAndDeprovisionTask failed"));
  EXPECT_EQ(queue.TasksSetAside(), 0u);
}

std::string rowName(const ::testing::TestParamInfo<Ending>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EachEnding, SignOutBetweenDropAndCutOffTest, ::testing::ValuesIn(kEndings),
                         rowName);

}  // namespace
}  // namespace jexobase
