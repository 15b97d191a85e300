#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error_desc.h"
#include "core/take_down_budget.h"
#include "runtime/mail_slot_holder.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "support/in_memory_secret_store.h"
#include "support/manual_clock.h"
#include "support/recording_jexo_app_service.h"
#include "support/sign_out_notice.h"

namespace jexobase {
namespace {

using testing::SlotHolder;

// Where object A's deletion is when the owner's Uninit drops what is left.
enum class Left {
  // Set aside behind a run on the owner's own thread: never taken back.
  kSetAside,
  // Taken back on another host thread, its host store call still running
  // once the take-down's budget is spent.
  kStillRunning,
};

struct SetAsideRow {
  const char* name;
  Context::SourceApplication src_app;
  Left left;
  // A lets go of the slot and B claims it before the drop.
  bool taken_over;
  // What A, still holding the slot, hears of the sign-out.
  const char* heard;
};

std::ostream& operator<<(std::ostream& out, const SetAsideRow& row) { return out << row.name; }

std::vector<std::string> messagesOf(const std::vector<ErrorDesc>& heard) {
  std::vector<std::string> messages;
  for (const ErrorDesc& error : heard) messages.push_back(error.get_error_msg());
  return messages;
}

class ManagerSetAsideNoticeTest : public ::testing::TestWithParam<SetAsideRow> {};

// A's sign-out deletion, with its notice behind it, is set aside on the
// queue the objects share; the owner shuts the queue down. B, which asked
// nothing, never hears A's notice, however the slot changed hands before
// the set-aside tasks were dropped; A, still there, hears it once.
TEST_P(ManagerSetAsideNoticeTest, ANoticeOfADroppedTaskReachesOnlyItsOwnObject) {
  const SetAsideRow& row = GetParam();
  testing::RecordingJexoAppService service;
  testing::InMemorySecretStore store;
  testing::ManualClock clock;
  const auto queue = std::make_shared<Manager>(&service, &store);
  const auto main = Context::NewMainThreadContext(row.src_app);
  queue->BeginTakeDown(TakeDownBudget(clock));
  SlotHolder a;
  SlotHolder b;
  a.Claim(*queue, row.src_app);

  const auto deletions = std::make_shared<AwaitedDeletions>();
  auto delete_task = std::make_unique<SecretStoreDeleteTask>("record");
  deletions->Add(*delete_task);
  std::unique_ptr<Task> deletion = std::move(delete_task);
  deletion->SetContext(Context::NewWorkerThreadContext(row.src_app));
  const std::uint64_t id = queue->SetAside(deletion, std::this_thread::get_id());
  ASSERT_NE(id, 0u);
  ASSERT_EQ(deletions->Behind(std::make_unique<testing::SignOutNotice>(deletions)), nullptr);
  EXPECT_FALSE(queue->Shutdown(main));

  std::promise<void> inside;
  std::promise<void> answer;
  std::thread other_host;
  if (row.left == Left::kStillRunning) {
    store.DuringNextDelete([&] {
      inside.set_value();
      answer.get_future().wait();
    });
    other_host = std::thread([&] {
      const std::shared_ptr<Manager::HandBack> way = queue->HandBackWay();
      if (!way->TakeBack(id)) {
        ADD_FAILURE() << "the deletion was not kept in hand for its take-back";
        inside.set_value();
        return;
      }
      way->EndTakenBack(id);
    });
    inside.get_future().wait();
    // The host's store call outlasts the whole of the budget.
    clock.Advance(TakeDownBudget::kWhole + std::chrono::milliseconds(1));
  }
  if (row.taken_over) {
    a.Go(*queue, row.src_app);
    b.Claim(*queue, row.src_app);
  }

  queue->DropSetAside();
  const std::vector<std::string> heard_by_a = messagesOf(a.Heard());
  const std::vector<std::string> heard_by_b = messagesOf(b.Heard());
  if (other_host.joinable()) {
    answer.set_value();
    other_host.join();
  }
  queue->CutHostOff();

  EXPECT_THAT(heard_by_b, ::testing::IsEmpty()) << "the next holder heard another's notice";
  EXPECT_THAT(service.Errors(), ::testing::IsEmpty());
  if (row.taken_over) {
    EXPECT_THAT(heard_by_a, ::testing::IsEmpty()) << "told past the gate its Uninit closed";
  } else {
    ASSERT_EQ(heard_by_a.size(), 1u) << "the holder was not told of its sign-out";
    EXPECT_THAT(heard_by_a[0], ::testing::HasSubstr(row.heard));
  }
  EXPECT_EQ(a.Heard().size(), heard_by_a.size()) << "told again once the deletion ended";
  EXPECT_EQ(queue->TasksSetAside(), 0u);
}

constexpr char kFailed[] = "SignOutNotice failed";
constexpr char kUnfinished[] = "SignOutNotice did not finish";

INSTANTIATE_TEST_SUITE_P(
    ByApp, ManagerSetAsideNoticeTest,
    ::testing::Values(
        SetAsideRow{"JxmailSetAsideTakenOver", Context::JB_JXMAIL, Left::kSetAside, true, ""},
        SetAsideRow{"VoicemailSetAsideTakenOver", Context::JB_VOICEMAIL, Left::kSetAside, true, ""},
        SetAsideRow{"JxmailStillRunningTakenOver", Context::JB_JXMAIL, Left::kStillRunning, true,
                    ""},
        SetAsideRow{"VoicemailStillRunningTakenOver", Context::JB_VOICEMAIL, Left::kStillRunning,
                    true, ""},
        SetAsideRow{"JxmailSetAsideStillHeld", Context::JB_JXMAIL, Left::kSetAside, false, kFailed},
        SetAsideRow{"VoicemailStillRunningStillHeld", Context::JB_VOICEMAIL, Left::kStillRunning,
                    false, kUnfinished}),
    [](const ::testing::TestParamInfo<SetAsideRow>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
