#include "voicemail/voicemail_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/internal_error.h"
#include "runtime/task_input.h"
#include "support/direct_task_host.h"
#include "support/internal_error_matchers.h"
#include "support/recording_voicemail_app.h"

namespace jexobase::voicemail {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

// One answer task made with a result: its type, its callback, the ids it
// hands back and the head of its log line.
struct Case {
  std::function<std::unique_ptr<Task>()> make;
  std::string type;
  std::string callback;
  std::vector<std::string> ids;
  std::string head;
};

std::vector<Case> cases() {
  return {
      {[] { return std::make_unique<OnOpenDecryptionSessionTask>(SessionID{"s"}, nullptr); },
       "OnOpenDecryptionSessionTask",
       "OnOpenDecryptionSession",
       {"s"},
       "session_id: s"},
      {[] {
         return std::make_unique<OnReadPlaintextTask>(SessionCallID{"s", "c"},
                                                      ReadPlaintextResult{});
       },
       "OnReadPlaintextTask",
       "OnReadPlaintext",
       {"s", "c"},
       "session_id: s; call_id: c"},
      {[] {
         return std::make_unique<OnGetPlaintextLengthTask>(SessionCallID{"s", "c"},
                                                           std::uint64_t{42});
       },
       "OnGetPlaintextLengthTask",
       "OnGetPlaintextLength",
       {"s", "c"},
       "session_id: s; call_id: c"},
      {[] {
         return std::make_unique<OnGetCiphertextRangeTask>(SessionCallID{"s", "c"},
                                                           GetCiphertextRangeResult{});
       },
       "OnGetCiphertextRangeTask",
       "OnGetCiphertextRange",
       {"s", "c"},
       "session_id: s; call_id: c"},
      {[] { return std::make_unique<OnCanDecryptTask>(CallID{"c"}, CanDecryptResponse{}); },
       "OnCanDecryptTask",
       "OnCanDecrypt",
       {"c"},
       "call_id: c"},
  };
}

TEST(VoicemailTasksTest, ResultsReachTheirCallbackWithTheirIdsAndOneLogLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.type);
    testing::RecordingVoicemailApp app;
    testing::DirectTaskHost host;
    host.voicemail_app = &app;
    host.app_common = &app;
    TaskInput input;
    input.host = &host;
    const std::unique_ptr<Task> task = c.make();
    task->SetContext(Context::NewWorkerThreadContext(Context::JB_VOICEMAIL));
    EXPECT_EQ(task->GetType(), c.type);
    EXPECT_FALSE(task->IsFlushable());
    EXPECT_TRUE(task->Run(input).empty());

    const auto calls = app.log().Calls(c.callback);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].ids, ElementsAreArray(c.ids));
    EXPECT_FALSE(calls[0].error.has_value());
    ASSERT_EQ(app.Logs().size(), 1u);
    // The result itself is never written out.
    EXPECT_THAT(app.Logs()[0].line,
                StartsWith(c.type + " " + c.head + "; is_result: true result:  trace="));
  }
}

TEST(VoicemailTasksTest, AManagerWithoutAVoicemailAppIsAnError) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.type);
    const std::unique_ptr<Task> task = c.make();
    EXPECT_THAT([&] { task->Run(TaskInput()); },
                ThrowsInternalError<InternalError>(1, 0, c.type + ": no voicemail app"));
  }
}

}  // namespace
}  // namespace jexobase::voicemail
