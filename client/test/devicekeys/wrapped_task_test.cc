// Every task that runs another in its place answers the queue and the
// take-down as the task it runs would: a sign-out's deletion wrapped is
// still flushed at shutdown, still a store-only task, and still counted
// among the deletions its notice waits behind, and a wrapped write a
// worker waits for is still awaited.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "devicekeys/ephemeral_key_list_tasks.h"
#include "phone/call_end.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"

namespace jexobase {
namespace {

const std::string kRecord = "record";

struct Wrapper {
  const char* name;
  std::function<std::unique_ptr<Task>(std::unique_ptr<Task>)> wrap;
};

std::ostream& operator<<(std::ostream& out, const Wrapper& wrapper) { return out << wrapper.name; }

const Wrapper kWrappers[] = {
    {"UnlessReplaced",
     [](std::unique_ptr<Task> task) {
       return UnlessReplaced(std::move(task), kRecord, DigestOfRecord({1}));
     }},
    {"UntilCallEnded",
     [](std::unique_ptr<Task> task) {
       return phone::untilCallEnded(std::make_shared<const phone::CallEnd>(), std::move(task));
     }},
};

class WrappedTaskTest : public ::testing::TestWithParam<Wrapper> {
 protected:
  // What the queue and the take-down ask of `wrapper`, against `task`'s
  // own answers.
  static void expectAnswersAs(const Task& task, const Task& wrapper) {
    EXPECT_EQ(wrapper.GetType(), task.GetType());
    EXPECT_EQ(wrapper.IsFlushable(), task.IsFlushable());
    EXPECT_EQ(wrapper.CallsHostApp(), task.CallsHostApp());
    EXPECT_EQ(wrapper.IsAwaited(), task.IsAwaited());
    EXPECT_EQ(wrapper.AwaitedBy(), task.AwaitedBy())
        << "a notice waiting behind the wrapped deletion would not wait for it";
  }
};

TEST_P(WrappedTaskTest, AnswersAsTheTaskItRuns) {
  const auto deletions = std::make_shared<AwaitedDeletions>();
  auto deletion = std::make_unique<SecretStoreDeleteTask>(kRecord);
  deletions->Add(*deletion);
  auto write = std::make_unique<SecretStoreSetTask>(kRecord, std::vector<uint8_t>{1});
  std::future<void> handled = write->SetupOnTaskHandled();

  // Each way a wrapped task is asked: a deletion a notice waits behind, and
  // a write a worker waits for.
  std::vector<std::unique_ptr<Task>> tasks;
  tasks.push_back(std::move(deletion));
  tasks.push_back(std::move(write));
  for (std::unique_ptr<Task>& task : tasks) {
    SCOPED_TRACE(task->GetType());
    const Task& wrapped = *task;
    const std::unique_ptr<Task> wrapper = GetParam().wrap(std::move(task));
    expectAnswersAs(wrapped, *wrapper);
  }
}

std::string rowName(const ::testing::TestParamInfo<Wrapper>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EachWrapper, WrappedTaskTest, ::testing::ValuesIn(kWrappers), rowName);

}  // namespace
}  // namespace jexobase
