/*
 * Checks the tasks that take results from worker code to the host application through the
 * Manager's queue. Tests push tasks under a worker context and run the queue under a main-thread
 * context, then read what the recording app received: the log lines and the callbacks. A table of
 * cases describes the result tasks, so one loop covers success, failure and logging for them all.
 * Separate tests cover notices, a flush that drops tasks, and the rule that a manifest is logged
 * only by length and digest.
 */
#include "email/jxmail_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "runtime/manager.h"
#include "support/in_memory_secret_store.h"
#include "support/logged_secrets.h"
#include "support/recording_jxmail_app.h"
#include "util/crypto_utils.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordedCall;
using ::testing::StartsWith;

// Each call makes a new context. Tests that compare log lines keep the pointer, because its trace
// ends every expected line.
std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(Context::JB_JXMAIL); }

// The error shared by the failing tasks; kErrorLog is its logged form and has to change together
// with the code or text here.
ErrorDesc const kError(50005, "device not approved");
std::string const kErrorLog = "<error code:50005>: device not approved";

std::string repeat(std::string const& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// One result task: how to make it with a value and with kError, what the
// value logs as, and what the host must have received.
struct AnswerCase {
  std::string type;
  std::string callback;
  // These are factories rather than finished tasks, because a task is moved into the queue when
  // pushed. The argument is the call id.
  std::function<std::unique_ptr<Task>(std::string const&)> with_value;
  std::function<std::unique_ptr<Task>(std::string const&)> with_error;
  // The exact text expected after "result: ". It is empty for values that are kept out of the log,
  // such as decrypted metadata and session ids.
  std::string value_log;
  std::function<void(RecordedCall const&)> check_value;
  // The name the log line gives to the id; answerCases() overrides it for the one task that is
  // keyed by e-mail.
  std::string id_label = "call_id";
};

// Builds a case for tasks constructed from an id and an ErrorOrResult. E differs from ErrorDesc
// only for the V2 session task, whose caller then passes its own error.
template <typename TaskT, typename T, typename E = ErrorDesc>
AnswerCase answer(std::string type, std::string callback, T value, std::string value_log,
                  std::function<void(RecordedCall const&)> check_value, E error = E(kError)) {
  return {std::move(type),
          std::move(callback),
          [value](std::string const& id) {
            // The value is captured by copy, so the factory outlives this function and can be
            // called repeatedly, each time with a new task.
            return std::make_unique<TaskT>(id, ErrorOrResult<T, E>(value));
          },
          [error](std::string const& id) {
            return std::make_unique<TaskT>(id, ErrorOrResult<T, E>(error));
          },
          std::move(value_log),
          std::move(check_value)};
}

// Like answer(), but for tasks whose constructor takes a setting type between the id and the
// result, and whose callback delivers both as a pair.
template <typename TaskT, typename T>
AnswerCase settingAnswer(std::string type, std::string callback, T value, std::string value_log,
                         std::function<void(T const&)> check_value) {
  UserSettingType const setting = UserSettingType::VACATION_RESPONSE;
  return {std::move(type),
          std::move(callback),
          [value, setting](std::string const& id) {
            return std::make_unique<TaskT>(id, setting, ErrorOrResult<T>(value));
          },
          [setting](std::string const& id) {
            return std::make_unique<TaskT>(id, setting, ErrorOrResult<T>(kError));
          },
          std::move(value_log),
          [check_value, setting](RecordedCall const& call) {
            auto const& [type, result] = call.As<std::pair<UserSettingType, T>>();
            // The type must come back unchanged next to the result; only then is the result handed
            // to the case's own check.
            EXPECT_EQ(type, setting);
            check_value(result);
          }};
}

template <typename T>
std::function<void(RecordedCall const&)> equalsString(std::string expected) {
  // The expected string is captured by copy, since the check runs long after the argument is gone.
  return [expected](RecordedCall const& call) { EXPECT_EQ(call.As<T>(), expected); };
}

// Only the number of fingerprints matters to the log, so their contents are fillers.
EmailIdentityResponse identity(std::string email, EmailIdentityStatus status, int fingerprints) {
  EmailIdentityResponse response;
  response.email = std::move(email);
  response.status = status;
  for (int i = 0; i < fingerprints; ++i) {
    // The keys must differ or the map would hold fewer entries than asked for: a count of 2 gives
    // member0 and member1.
    response.sigchain_fingerprints["member" + std::to_string(i)] = {"fp", {}};
  }
  return response;
}

// The encrypted results are expected in unpadded URL-safe base64. The bytes 0xfb 0xff split into
// the six-bit groups 111110, 111111 and 111100, that is 62, 63 and 60, which gives "-_8". A new
// result task needs a case here to be covered by both the callback test and the flush test.
std::vector<AnswerCase> answerCases() {
  // FIPS 180-2, B.1: SHA-256 of "abc".
  std::string const abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  UserKeysAtSeqno keys;
  // The log shows the entity id and seqno but not the public key text, which is checked on the
  // callback side.
  keys.entity_id = "0a03616263";
  keys.public_keys = {"key-text"};
  keys.seqno = 42;
  // Carries one approver, because this task's error type holds more than an ErrorDesc; the log
  // line is still the plain error text.
  OnOpenDecrypterSessionV2Error const v2_error(kError, {BasicUserDeviceInfo{}});

  std::vector<AnswerCase> cases = {
      answer<OnManifestCreatedTask, std::string>("OnManifestCreatedTask", "OnManifestCreated",
                                                 "abc", "len=3 sha256=" + abc_sha256,
                                                 equalsString<std::string>("abc")),
      answer<OnOpenDecrypterSessionTask, std::uint64_t>(
          "OnOpenDecrypterSessionTask", "OnOpenDecrypterSession", 7, "",
          [](RecordedCall const& call) { EXPECT_EQ(call.As<std::uint64_t>(), 7u); }),
      answer<OnHasIdentityByEmailTask, EmailIdentityResponse>(
          "OnHasIdentityByEmailTask", "OnHasIdentityByEmail",
          identity("a@x.com", EmailIdentityStatus::VALID_IDENTITY, 2),
          "a@x.com: VALID_IDENTITY; sigchain_fingerprints.size()=2",
          [](RecordedCall const& call) {
            EXPECT_EQ(call.As<EmailIdentityResponse>().email, "a@x.com");
          }),
      answer<OnHasIdentityByEmailBatchTask, std::vector<EmailIdentityResponse>>(
          "OnHasIdentityByEmailBatchTask", "OnHasIdentityByEmailBatch",
          {identity("a@x.com", EmailIdentityStatus::VALID_IDENTITY, 1),
           identity("list@x.com", EmailIdentityStatus::MAILING_LIST_NO_IDENTITY, 0)},
          "[a@x.com: VALID_IDENTITY; sigchain_fingerprints.size()=1,"
          "list@x.com: MAILING_LIST_NO_IDENTITY; sigchain_fingerprints.size()=0]",
          [](RecordedCall const& call) {
            EXPECT_EQ(call.As<std::vector<EmailIdentityResponse>>().size(), 2u);
          }),
      // 0xfb 0xff is "+/8=" in the standard alphabet: the URL-safe form shows.
      answer<OnLabelEncryptedTask, std::string>("OnLabelEncryptedTask", "OnLabelEncrypted",
                                                "\xfb\xff", "-_8",
                                                equalsString<std::string>("\xfb\xff")),
      answer<OnSubjectEncryptedTask, std::string>("OnSubjectEncryptedTask", "OnSubjectEncrypted",
                                                  "\xfb\xff", "-_8",
                                                  equalsString<std::string>("\xfb\xff")),
      settingAnswer<OnUserSettingEncryptedTask, std::string>(
          "OnUserSettingEncryptedTask", "OnUserSettingEncrypted", "\xfb\xff", "-_8",
          [](std::string const& result) { EXPECT_EQ(result, "\xfb\xff"); }),
      answer<OnLabelDecryptedTask, MetadataDecryptionResponse>(
          "OnLabelDecryptedTask", "OnLabelDecrypted", MetadataDecryptionResponse{}, "",
          [](RecordedCall const& call) { call.As<MetadataDecryptionResponse>(); }),
      answer<OnSubjectDecryptedTask, MetadataDecryptionResponse>(
          "OnSubjectDecryptedTask", "OnSubjectDecrypted",
          MetadataDecryptionResponse{"plain subject", "bob@example.com", KeyValidity::CURRENT}, "",
          [](RecordedCall const& call) {
            EXPECT_EQ(call.As<MetadataDecryptionResponse>().plaintext, "plain subject");
          }),
      settingAnswer<OnUserSettingDecryptedTask, MetadataDecryptionResponse>(
          "OnUserSettingDecryptedTask", "OnUserSettingDecrypted", MetadataDecryptionResponse{}, "",
          [](MetadataDecryptionResponse const&) {}),
      answer<OnFingerprintVerifiedTask, std::nullptr_t>(
          "OnFingerprintVerifiedTask", "OnFingerprintVerified", nullptr, "",
          [](RecordedCall const& call) { call.As<std::nullptr_t>(); }),
  };
  AnswerCase user_keys = answer<NotifyUserKeysTask, UserKeysAtSeqno>(
      "NotifyUserKeysTask", "NotifyUserKeys", keys, "entity_id: 0a03616263; seqno: 42",
      [](RecordedCall const& call) {
        EXPECT_THAT(call.As<UserKeysAtSeqno>().public_keys, ElementsAre("key-text"));
      });
  // This notice is addressed by e-mail, so its line reads "NotifyUserKeysTask email: id-ok" where
  // the others say call_id.
  user_keys.id_label = "email";
  cases.push_back(std::move(user_keys));
  AnswerCase v2 =
      answer<OnOpenDecrypterSessionV2Task, std::uint64_t, OnOpenDecrypterSessionV2Error>(
          "OnOpenDecrypterSessionV2Task", "OnOpenDecrypterSessionV2", 9, "",
          [](RecordedCall const& call) { EXPECT_EQ(call.As<std::uint64_t>(), 9u); }, v2_error);
  cases.push_back(std::move(v2));
  return cases;
}

class JxmailTasksTest : public ::testing::Test {
 protected:
  // Executes what has been pushed so far. With flush set, tasks that aren't flushable are skipped
  // instead of run.
  void run(bool flush = false) {
    manager_.ExecuteQueue(Context::NewMainThreadContext(Context::JB_JXMAIL), flush);
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (auto const& l : app_.Logs()) lines.push_back(l.line);
    return lines;
  }

  // The app records log output as an operation too, so it is filtered out to leave the callbacks
  // that carry results.
  std::vector<std::string> callbacks() const {
    std::vector<std::string> ops;
    for (auto const& op : app_.log().Ops()) {
      if (op != "OnJexobaseLog") ops.push_back(op);
    }
    return ops;
  }

  testing::RecordingJxmailApp app_;
  testing::InMemorySecretStore store_;
  // Holds pointers to app_ and store_. It is declared last so that it is destroyed first, while
  // both still exist.
  Manager manager_{&app_, &store_};
};

TEST_F(JxmailTasksTest, AnswersLogOneLineAndReachTheirCallbackWithTheCallIdAndResult) {
  for (auto const& c : answerCases()) {
    SCOPED_TRACE(c.type);
    // The app is shared by all cases, and the checks below demand exactly two log lines and two
    // calls, so the previous case's records have to go.
    app_.log().Clear();
    auto ctx = workerCtx();
    auto ok = c.with_value("id-ok");
    auto failed = c.with_error("id-err");
    // Asked before the push, because the pointer is empty once the task has been moved into the
    // queue.
    EXPECT_EQ(ok->GetType(), c.type);
    EXPECT_FALSE(ok->IsFlushable());
    manager_.PushTask(ctx, std::move(ok));
    manager_.PushTask(ctx, std::move(failed));
    run();

    // Both tasks are pushed with one context, so both lines end with the same trace.
    std::string const trace = " trace=" + ctx->LogTrace();
    EXPECT_THAT(
        logLines(),
        ElementsAre(
            c.type + " " + c.id_label + ": id-ok; is_result: true result: " + c.value_log + trace,
            c.type + " " + c.id_label + ": id-err; is_result: false error: " + kErrorLog + trace));
    auto calls = app_.log().Calls(c.callback);
    ASSERT_EQ(calls.size(), 2u);
    // The queue keeps its order: the first call is the success, the second the failure, each under
    // its own id.
    EXPECT_EQ(calls[0].ids[0], "id-ok");
    EXPECT_FALSE(calls[0].error.has_value());
    c.check_value(calls[0]);
    EXPECT_EQ(calls[1].ids[0], "id-err");
    ASSERT_TRUE(calls[1].error.has_value());
    // For the V2 session task this also shows that the code survives inside the richer error type.
    EXPECT_EQ(calls[1].error->get_error_code(), 50005);
  }
}

TEST_F(JxmailTasksTest, TheDecrypterSessionV2ErrorKeepsItsApprovers) {
  OnOpenDecrypterSessionV2Error error(kError, {BasicUserDeviceInfo{}});
  // A distinctive name proves that the approver's content arrives, not just a list of the right
  // length.
  error.approvers[0].name = "laptop";
  manager_.PushTask(workerCtx(),
                    std::make_unique<OnOpenDecrypterSessionV2Task>(
                        "c", ErrorOrResult<std::uint64_t, OnOpenDecrypterSessionV2Error>(error)));
  run();

  auto call = app_.log().Last("OnOpenDecrypterSessionV2");
  ASSERT_TRUE(call.has_value());
  auto const& received = call->As<OnOpenDecrypterSessionV2Error>();
  ASSERT_EQ(received.approvers.size(), 1u);
  EXPECT_EQ(received.approvers[0].name, "laptop");
}

TEST_F(JxmailTasksTest, NoticesLogTheirContentAndReachTheHostInQueueOrder) {
  auto ctx = workerCtx();
  std::vector<FingerprintChange> changes = {{"a@x.com", "f1", "f2"}, {"b@y.com", "f3", "f4"}};
  NeedDeviceApprovalResponse approval;
  approval.approvers.resize(2);
  // The two ids show both log forms: 16 raw bytes are written in hex, as "01" sixteen times, and a
  // 32-character id is written as it stands. Both come out 32 characters long.
  approval.approvers[0].device_id = JBDeviceID(std::string(16, '\x01'));
  approval.approvers[1].device_id = JBDeviceID(std::string(32, 'c'));
  auto fingerprints = std::make_unique<FingerprintsChangedTask>("c1", changes);
  auto device = std::make_unique<NeedDeviceApprovalTask>("c2", approval);
  EXPECT_EQ(fingerprints->GetType(), "FingerprintsChangedTask");
  EXPECT_EQ(device->GetType(), "NeedDeviceApprovalTask");
  EXPECT_FALSE(fingerprints->IsFlushable());
  EXPECT_FALSE(device->IsFlushable());
  manager_.PushTask(ctx, std::move(fingerprints));
  manager_.PushTask(ctx, std::move(device));
  run();

  std::string const trace = " trace=" + ctx->LogTrace();
  EXPECT_THAT(
      logLines(),
      ElementsAre(
          "FingerprintsChangedTask: call_id: c1; changes: [a@x.com: f1 -> f2,b@y.com: f3 -> f4]" +
              trace,
          "NeedDeviceApprovalTask: call_id: c2; approvers: [" + repeat("01", 16) + "," +
              std::string(32, 'c') + "]" + trace));
  // The fingerprint callback is named in the singular, unlike its task, and the calls come in the
  // order of the pushes.
  EXPECT_THAT(callbacks(), ElementsAre("FingerprintChanged", "NeedDeviceApproval"));
  auto received = app_.log().Last("FingerprintChanged");
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->ids[0], "c1");
  auto const& got = received->As<std::vector<FingerprintChange>>();
  ASSERT_EQ(got.size(), 2u);
  // Checks the second change, so a list cut short or filled with the first element would be
  // noticed.
  EXPECT_EQ(got[1].new_fingerprint, "f4");
  EXPECT_EQ(
      app_.log().Last("NeedDeviceApproval")->As<NeedDeviceApprovalResponse>().approvers.size(), 2u);
}

TEST_F(JxmailTasksTest, AFlushAtShutdownDropsEveryResultTask) {
  auto ctx = workerCtx();
  // All the tasks are queued before the single flush, and each holds a value, so a delivery would
  // show up as a callback.
  for (auto const& c : answerCases()) manager_.PushTask(ctx, c.with_value("id"));
  manager_.PushTask(ctx, std::make_unique<FingerprintsChangedTask>(
                             "id", std::vector<FingerprintChange>{{"a@x.com", "f1", "f2"}}));
  manager_.PushTask(ctx,
                    std::make_unique<NeedDeviceApprovalTask>("id", NeedDeviceApprovalResponse{}));
  run(true);

  EXPECT_THAT(callbacks(), IsEmpty());
  // Whatever is logged has to be a skip notice, so a dropped task must not log its usual result
  // line.
  for (auto const& line : logLines()) {
    EXPECT_THAT(line, StartsWith("flushing queue, skipping non-flushable task: "));
  }
}

TEST_F(JxmailTasksTest, AManifestIsLoggedByLengthAndDigestOnly) {
  // Random bytes make a chance match with other log text practically impossible, and the length of
  // 300 is easy to recognise in the line.
  std::string const manifest = crypto_utils::MakeRandomByteStr(300);
  auto ctx = workerCtx();
  manager_.PushTask(
      ctx, std::make_unique<OnManifestCreatedTask>("m", ErrorOrResult<std::string>(manifest)));
  run();

  ASSERT_EQ(logLines().size(), 1u);
  std::string const line = logLines()[0];
  // The digest covers the whole manifest and is written in hex. Comparing the entire line means
  // that any text added to it makes the test fail.
  EXPECT_EQ(line, "OnManifestCreatedTask call_id: m; is_result: true result: len=300 sha256=" +
                      hexEncodeUnchecked(crypto_utils::SHA256Str(manifest)) +
                      " trace=" + ctx->LogTrace());
  // Looks for the manifest itself in the line, so the rule stays tested even if the expected
  // format above is changed.
  testing::ExpectNotLogged(line, manifest);
}

}  // namespace
}  // namespace jexobase::jxmail
