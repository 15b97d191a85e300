#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "api/device_approved_info.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/library_thread.h"
#include "runtime/common_tasks.h"
#include "runtime/mail_slot_holder.h"
#include "runtime/manager.h"
#include "support/in_memory_secret_store.h"
#include "support/recording_jexo_app_service.h"

namespace jexobase {
namespace {

using testing::SlotHolder;

// When object A queues its result and its failure, as its Uninit goes.
enum class Queued { kBeforeTheRelease, kAfterTheFlush, kFromALibraryThreadAfterTheRelease };

struct SlotTaskRow {
  const char* name;
  Context::SourceApplication src_app;
  Queued queued;
};

std::ostream& operator<<(std::ostream& out, const SlotTaskRow& row) { return out << row.name; }

// A result and a failure for the object of `src_app` that holds the slot.
void queueResultAndFailure(Manager& queue, Context::SourceApplication src_app) {
  const auto ctx = Context::NewWorkerThreadContext(src_app);
  queue.EmplaceTask<NotifyDeviceApprovedTask>(ctx, DeviceApprovedInfo{true});
  queue.EmplaceTask<OnJexobaseErrorTask>(ctx, ErrorDesc(1, "the failure of A's call"));
}

class ManagerSlotTaskTest : public ::testing::TestWithParam<SlotTaskRow> {};

// Object A queues a result and a failure, A goes, B takes the slot over and
// the queue runs: what A queued was A's, and B, which asked nothing, hears
// none of it. B's own result reaches B.
TEST_P(ManagerSlotTaskTest, ATaskQueuedByTheHolderNeverReachesTheNextHolder) {
  const SlotTaskRow& row = GetParam();
  testing::RecordingJexoAppService service;
  testing::InMemorySecretStore store;
  const auto queue = std::make_shared<Manager>(&service, &store);
  const auto main = Context::NewMainThreadContext(row.src_app);
  SlotHolder a;
  SlotHolder b;
  a.Claim(*queue, row.src_app);
  switch (row.queued) {
    case Queued::kBeforeTheRelease:
      queueResultAndFailure(*queue, row.src_app);
      a.Go(*queue, row.src_app);
      break;
    case Queued::kAfterTheFlush:
      queue->FlushTasksOf(main, row.src_app);
      queueResultAndFailure(*queue, row.src_app);
      a.Go(*queue, row.src_app);
      break;
    case Queued::kFromALibraryThreadAfterTheRelease:
      a.Go(*queue, row.src_app);
      // A worker of A's ends after A let go of the slot.
      LibraryThread::Start(LibraryThread::Role::kJoinedByNothing, [&] {
        queueResultAndFailure(*queue, row.src_app);
      }).join();
      break;
  }
  b.Claim(*queue, row.src_app);
  queue->EmplaceTask<NotifyDeviceApprovedTask>(Context::NewWorkerThreadContext(row.src_app));

  queue->ExecuteQueue(main, false);
  EXPECT_EQ(b.Approvals(), 1u) << "the next holder heard another's result, or not its own";
  EXPECT_THAT(b.Heard(), ::testing::IsEmpty()) << "the next holder heard another's failure";
  EXPECT_EQ(a.Approvals(), 0u) << "told past the gate its Uninit closed";
  EXPECT_THAT(a.Heard(), ::testing::IsEmpty());
  EXPECT_THAT(service.Errors(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    ByApp, ManagerSlotTaskTest,
    ::testing::Values(
        SlotTaskRow{"JxmailBeforeTheRelease", Context::JB_JXMAIL, Queued::kBeforeTheRelease},
        SlotTaskRow{"JxmailAfterTheFlush", Context::JB_JXMAIL, Queued::kAfterTheFlush},
        SlotTaskRow{"JxmailFromALibraryThread", Context::JB_JXMAIL,
                    Queued::kFromALibraryThreadAfterTheRelease},
        SlotTaskRow{"VoicemailBeforeTheRelease", Context::JB_VOICEMAIL, Queued::kBeforeTheRelease},
        SlotTaskRow{"VoicemailAfterTheFlush", Context::JB_VOICEMAIL, Queued::kAfterTheFlush},
        SlotTaskRow{"VoicemailFromALibraryThread", Context::JB_VOICEMAIL,
                    Queued::kFromALibraryThreadAfterTheRelease}),
    [](const ::testing::TestParamInfo<SlotTaskRow>& info) { return info.param.name; });

}  // namespace
}  // namespace jexobase
