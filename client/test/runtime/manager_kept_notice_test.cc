#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/library_thread.h"
#include "runtime/mail_slot_holder.h"
#include "runtime/manager.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"
#include "support/check_failure.h"
#include "support/in_memory_secret_store.h"
#include "support/long_run_rounds.h"
#include "support/recording_app_common.h"
#include "support/recording_jexo_app_service.h"
#include "support/sign_out_notice.h"
#include "support/thread_count.h"

namespace jexobase {
namespace {

using testing::SlotHolder;

// Queues a sign-out's notice among the tasks of `src_app`'s object: behind
// a deletion queued with it, or handed in on its own.
void queueNotice(Manager& queue, Context::SourceApplication src_app, bool behind_a_deletion) {
  const auto deletions = std::make_shared<AwaitedDeletions>();
  auto deletion = std::make_unique<SecretStoreDeleteTask>("record");
  deletions->Add(*deletion);
  const auto ctx = Context::NewWorkerThreadContext(src_app);
  if (behind_a_deletion) {
    queue.PushTask(ctx, std::move(deletion));
    ASSERT_EQ(deletions->Behind(std::make_unique<testing::SignOutNotice>(deletions, true)),
              nullptr);
    return;
  }
  deletion.reset();
  std::unique_ptr<Task> notice =
      deletions->Behind(std::make_unique<testing::SignOutNotice>(deletions, true));
  ASSERT_NE(notice, nullptr);
  queue.PushTask(ctx, std::move(notice));
}

// The object's take-down on the reaper's thread flushes its tasks: their
// notice is kept, failing, for a host thread.
void flushOnTheReaper(Manager& queue, Context::SourceApplication src_app) {
  LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [&] {
    EXPECT_FALSE(queue.FlushTasksOf(Context::NewMainThreadContext(src_app), src_app));
  }).join();
}

struct TakenOver {
  const char* name;
  Context::SourceApplication src_app;
  bool behind_a_deletion;
};

std::ostream& operator<<(std::ostream& out, const TakenOver& row) { return out << row.name; }

class ManagerKeptNoticeOwnerTest : public ::testing::TestWithParam<TakenOver> {};

// Object A's tasks are flushed on the reaper's thread with a sign-out's
// notice among them; A goes and B takes the slot over before the queue's
// owner cuts the host off on its thread. The notice was A's: B, which asked
// nothing, never hears it.
TEST_P(ManagerKeptNoticeOwnerTest, ANoticeKeptForTheCutOffIsNeverToldToTheNextHolder) {
  const TakenOver& row = GetParam();
  testing::RecordingJexoAppService service;
  testing::InMemorySecretStore store;
  const auto queue = std::make_shared<Manager>(&service, &store);
  SlotHolder a;
  SlotHolder b;
  a.Claim(*queue, row.src_app);
  queueNotice(*queue, row.src_app, row.behind_a_deletion);
  flushOnTheReaper(*queue, row.src_app);
  a.Go(*queue, row.src_app);
  b.Claim(*queue, row.src_app);

  queue->CutHostOff();
  EXPECT_THAT(b.Heard(), ::testing::IsEmpty()) << "the next holder heard another's failure";
  EXPECT_THAT(a.Heard(), ::testing::IsEmpty()) << "told past the gate its Uninit closed";
  EXPECT_THAT(service.Errors(), ::testing::IsEmpty());
  EXPECT_FALSE(queue->NoticesLeft());
}

INSTANTIATE_TEST_SUITE_P(
    ByApp, ManagerKeptNoticeOwnerTest,
    ::testing::Values(TakenOver{"JxmailHandedInOnItsOwn", Context::JB_JXMAIL, false},
                      TakenOver{"JxmailBehindADeletion", Context::JB_JXMAIL, true},
                      TakenOver{"VoicemailHandedInOnItsOwn", Context::JB_VOICEMAIL, false}),
    [](const ::testing::TestParamInfo<TakenOver>& info) { return info.param.name; });

// A holder still there at the cut-off hears its own failure, once.
TEST(ManagerKeptNoticeHolderTest, TheHolderItWasKeptForHearsItAtTheCutOff) {
  testing::RecordingJexoAppService service;
  testing::InMemorySecretStore store;
  const auto queue = std::make_shared<Manager>(&service, &store);
  SlotHolder a;
  a.Claim(*queue, Context::JB_JXMAIL);
  queueNotice(*queue, Context::JB_JXMAIL, false);
  flushOnTheReaper(*queue, Context::JB_JXMAIL);

  queue->CutHostOff();
  const std::vector<ErrorDesc> heard = a.Heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_THAT(heard[0].get_error_msg(), ::testing::HasSubstr("SignOutNotice failed"));
}

// Objects come and go over one service's queue, each flushed on the
// reaper's thread with a notice kept, and a queue of their own is destroyed
// with a task set aside whose hand-back comes after: nothing of them stays.
TEST(ManagerKeptNoticeLongRunTest, ObjectsFlushedOnTheReaperAndHandBacksLeaveNothingBehind) {
  testing::RecordingJexoAppService service;
  testing::InMemorySecretStore store;
  const auto queue = std::make_shared<Manager>(&service, &store);
  std::vector<std::weak_ptr<Manager>> gone_queues;
  std::size_t threads = 0;
  const auto round = [&](std::size_t r) {
    const auto src_app = r % 2 == 0 ? Context::JB_JXMAIL : Context::JB_VOICEMAIL;
    SlotHolder holder;
    holder.Claim(*queue, src_app);
    queueNotice(*queue, src_app, r % 3 == 0);
    flushOnTheReaper(*queue, src_app);
    holder.Go(*queue, src_app);

    auto own = std::make_shared<Manager>(&service, &store);
    std::unique_ptr<Task> task = std::make_unique<SecretStoreDeleteTask>("record");
    // Held back behind a run on another host thread.
    std::thread holder_thread([] {});
    const std::uint64_t id = own->SetAside(task, holder_thread.get_id());
    holder_thread.join();
    ASSERT_NE(id, 0u);
    const std::shared_ptr<Manager::HandBack> way = own->HandBackWay();
    gone_queues.push_back(own);
    own.reset();
    EXPECT_FALSE(way->TakeBack(id));
    if (r == 1) threads = testing::ThreadCount();
  };
  testing::RunNThen4NRounds(25, round, [&](std::size_t) {
    EXPECT_FALSE(queue->NoticesLeft()) << "the notices of objects gone are still kept";
    EXPECT_LE(testing::ThreadCountOnceAtMost(threads), threads);
    for (const std::weak_ptr<Manager>& gone : gone_queues) EXPECT_TRUE(gone.expired());
  });
}

}  // namespace
}  // namespace jexobase
