#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error_desc.h"
#include "runtime/manager.h"
#include "support/call_log.h"
#include "support/recording_app_common.h"
#include "voicemail/voicemail.h"
#include "voicemail/voicemail_test_user.h"

namespace jexobase::voicemail {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::VoicemailTestUser;

// An asynchronous decryption call, the callback that answers it and the ids
// that answer must carry.
struct AsyncCall {
  std::string operation;
  std::string callback;
  std::vector<std::string> ids;
  std::function<void(Voicemail&)> call;
};

std::vector<AsyncCall> asyncCalls() {
  return {
      {"OpenDecryptionSession",
       "OnOpenDecryptionSession",
       {"s1"},
       [](Voicemail& v) { v.OpenDecryptionSession("s1", "manifest"); }},
      {"ReadPlaintext",
       "OnReadPlaintext",
       {"s1", "c1"},
       [](Voicemail& v) { v.ReadPlaintext("s1", "c1", 0, 64); }},
      {"GetPlaintextLength",
       "OnGetPlaintextLength",
       {"s2", "c2"},
       [](Voicemail& v) { v.GetPlaintextLength("s2", "c2"); }},
      {"GetCiphertextRange",
       "OnGetCiphertextRange",
       {"s3", "c3"},
       [](Voicemail& v) { v.GetCiphertextRange("s3", "c3", 16, 32); }},
      {"CanDecrypt",
       "OnCanDecrypt",
       {"c4"},
       [](Voicemail& v) { v.CanDecrypt("c4", CanDecryptRequest{}); }},
  };
}

// An immediate decryption call and its result.
struct ImmediateCall {
  std::string operation;
  std::function<ErrorOrResult<std::nullptr_t>(Voicemail&)> call;
};

std::vector<ImmediateCall> immediateCalls() {
  return {
      {"CancelReadPlaintext", [](Voicemail& v) { return v.CancelReadPlaintext("s1", "c1"); }},
      {"OnReadCiphertext",
       [](Voicemail& v) { return v.OnReadCiphertext("s1", "c1", true, "bytes"); }},
      {"CloseDecryptionSession", [](Voicemail& v) { return v.CloseDecryptionSession("s1"); }},
  };
}

void callAll(Voicemail& voicemail) {
  for (const AsyncCall& c : asyncCalls()) EXPECT_NO_THROW(c.call(voicemail)) << c.operation;
}

std::size_t answers(VoicemailTestUser& user) {
  std::size_t n = 0;
  for (const AsyncCall& c : asyncCalls()) n += user.app.log().Count(c.callback);
  return n;
}

// The pool runs one call after the other: once a last call is answered,
// every call queued before it has been answered too.
void drain(VoicemailTestUser& user) {
  // Its own answer: an earlier call's may come first.
  const auto drained = [&] {
    std::size_t n = 0;
    for (const testing::RecordedCall& call : user.app.log().Calls("OnCanDecrypt")) {
      if (!call.ids.empty() && call.ids[0] == "drain") ++n;
    }
    return n;
  };
  const std::size_t before = drained();
  user.voicemail().CanDecrypt("drain", CanDecryptRequest{});
  ASSERT_TRUE(user.PumpUntil([&] { return drained() > before; }));
}

TEST(VoicemailDecryptionTest, AsynchronousCallsAnswerOnceWithNotImplementedOnlyWhenReady) {
  VoicemailTestUser user(/*ready=*/false);
  callAll(user.voicemail());
  ASSERT_TRUE(user.Init().is_result());
  callAll(user.voicemail());
  ASSERT_TRUE(user.SignIn());
  EXPECT_EQ(answers(user), 0u);

  callAll(user.voicemail());
  // Answers run on the host's thread, inside its Heartbeat.
  EXPECT_EQ(answers(user), 0u);
  drain(user);
  for (const AsyncCall& c : asyncCalls()) {
    SCOPED_TRACE(c.operation);
    const std::vector<testing::RecordedCall> calls = user.app.log().Calls(c.callback);
    const std::size_t expected = c.callback == "OnCanDecrypt" ? 2 : 1;
    ASSERT_EQ(calls.size(), expected);
    EXPECT_THAT(calls[0].ids, ElementsAreArray(c.ids));
    ASSERT_TRUE(calls[0].error.has_value());
    EXPECT_EQ(calls[0].error->get_error_code(), 1);
    EXPECT_EQ(calls[0].error->get_error_msg(), c.operation + " not implemented");
  }
  // No answer is repeated by later queue runs.
  user.Pump();
  drain(user);
  EXPECT_EQ(answers(user), asyncCalls().size() + 2);
}

TEST(VoicemailDecryptionTest, AnAnswerIsLoggedWithItsIdsAndError) {
  VoicemailTestUser user;
  user.voicemail().ReadPlaintext("s9", "c9", 0, 1);
  drain(user);
  std::vector<std::string> lines;
  for (const testing::LogLine& line : user.app.Logs()) lines.push_back(line.line);
  EXPECT_THAT(lines, Contains(HasSubstr("OnReadPlaintextTask session_id: s9; call_id: c9; "
                                        "is_result: false error: <error code:1>: ReadPlaintext "
                                        "not implemented trace=")));
}

TEST(VoicemailDecryptionTest, ImmediateCallsSayNotImplementedOnlyWhenReady) {
  VoicemailTestUser user(/*ready=*/false);
  const auto expectAll = [&](const std::string& state,
                             const std::function<std::string(const std::string&)>& message) {
    for (const ImmediateCall& c : immediateCalls()) {
      SCOPED_TRACE(state + ": " + c.operation);
      ErrorOrResult<std::nullptr_t> result = ErrorDesc(-1, "not called");
      ASSERT_NO_THROW(result = c.call(user.voicemail()));
      ASSERT_FALSE(result.is_result());
      EXPECT_EQ(result.get_error().get_error_code(), 1);
      EXPECT_EQ(result.get_error().get_error_msg(), message(c.operation));
    }
  };
  const auto uninitialized = [](const std::string&) {
    return std::string(
        "library uninitialized: Init and InitUserPersistentAuth have not been "
        "called");
  };
  const auto not_implemented = [](const std::string& op) { return op + " not implemented"; };

  expectAll("created", uninitialized);
  ASSERT_TRUE(user.Init().is_result());
  expectAll("initialised", uninitialized);
  ASSERT_TRUE(user.SignIn());
  expectAll("ready", not_implemented);
  user.voicemail().Uninit();
  expectAll("uninitialised", uninitialized);
  // None of them is a host callback.
  EXPECT_EQ(user.app.log().Count("ReadCiphertext"), 0u);
  EXPECT_EQ(user.app.log().Count("CancelReadCiphertext"), 0u);
}

TEST(VoicemailDecryptionTest, CallsNeitherThrowNorAnswerWhenTheManagerRefusesWork) {
  VoicemailTestUser user;
  user.context.manager.Shutdown(Context::NewMainThreadContext(Context::JB_SERVICE));
  callAll(user.voicemail());
  for (const ImmediateCall& c : immediateCalls()) EXPECT_NO_THROW(c.call(user.voicemail()));
  // Uninit waits for the pool, which has run every call by then.
  user.voicemail().Uninit();
  user.Pump();
  EXPECT_EQ(answers(user), 0u);
}

}  // namespace
}  // namespace jexobase::voicemail
