/*
 * Runs service operations on a worker and checks what the host gets back. Hand-made bodies go
 * through runAsync to show how thrown errors, returned errors and values become an answer, and the
 * real calls then go through IService. An answer is queued for the host's thread and lands in the
 * call log only when the pump runs, so tests pump first and read the log afterwards. Two tables of
 * calls serve both the signed-in fixture, where each call is answered, and the gate fixture, where
 * the service is not ready and the log must stay empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/i_service_not_implemented.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/exception_info.h"
#include "service/service.h"
#include "service/service_run_async.h"
#include "service/service_tasks.h"
#include "support/for_object.h"
#include "support/freed_memory_watch.h"
#include "support/service_test_host.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ForObject;
using testing::RecordedCall;
using testing::ServiceTestHost;
using ::testing::StartsWith;

using NullBody =
    std::function<ErrorOrResult<std::nullptr_t, ErrorDesc>(const std::shared_ptr<Context>&)>;

// The calls among `names` that the host received, in order.
std::vector<std::string> opsAmong(ServiceTestHost& host, const std::set<std::string>& names) {
  // Keeps duplicates as well as order, so a callback that is repeated or comes too early shows in
  // the result. A log of A, X, B, A filtered by {A, B} gives A, B, A.
  std::vector<std::string> ops;
  for (const std::string& op : host.app().log().Ops()) {
    if (names.count(op) != 0) ops.push_back(op);
  }
  return ops;
}

class ServiceOperationFrameTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps the test body from running against a host that did not sign in.
  void SetUp() override { ASSERT_TRUE(host_.InitAndSignIn()); }

  // Runs `body` through the frame as the service's own call `op` starts
  // it: its work is the service's.
  template <typename T, typename AnswerTask, typename Body>
  void runAsync(const std::string& request_id, const char* op, Body&& body) {
    // The lambda borrows request_id, op and body by reference, so it has to run before this method
    // returns. T is the type of the value and AnswerTask the task that carries it, or the error,
    // to the host.
    Service& service = host_.impl();
    ForObject(service.lifecycle(),
              [&] { service.runAsync<T, AnswerTask>(request_id, op, std::forward<Body>(body)); });
  }

  // Runs `body` through the frame as RotatePUK and waits for its answer.
  RecordedCall rotatePUK(const NullBody& body, const std::string& request_id = "r1") {
    // The count is taken before the start, so an earlier answer cannot end the wait. Four calls in
    // a row without clearing the log wait for counts 1, 2, 3 and 4 in turn.
    const std::size_t before = host_.app().log().Count("OnRotatePUK");
    runAsync<std::nullptr_t, OnRotatePUKTask>(request_id, "RotatePUK", body);
    // A non-fatal check, because gtest's ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count("OnRotatePUK") > before; }));
    // Returned by value, so the caller may clear the log and still use the answer.
    return *host_.app().log().Last("OnRotatePUK");
  }

  ServiceTestHost host_;
};

// One way for a body to fail, with the code and text the host must see; what only labels the
// trace.
struct FailingBody {
  const char* what;
  NullBody body;
  int code;
  std::string message;
};

TEST_F(ServiceOperationFrameTest, AFailingBodyAnswersWithTheErrorNamedAfterTheOperation) {
  const std::vector<FailingBody> cases = {
      {"library error",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         // A library error keeps its code. The text gets the prefix "internal error during
         // RotatePUK: ", where the operation name is the op given to runAsync.
         throw ClientException(2003, "Current device is already provisioned",
                               static_cast<InternalErrorExtendedCode>(118));
       },
       2003, "internal error during RotatePUK: Current device is already provisioned"},
      {"std::exception",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         // Other standard exceptions have no code of their own, so the answer carries 1, and the
         // prefix lacks the word "internal".
         throw std::runtime_error("disk full");
       },
       1, "error during RotatePUK: disk full"},
      {"something else",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         // An int is not derived from std::exception and has no what(), so only the catch-all can
         // take it and the message is fixed text plus the operation name.
         throw 42;
       },
       1, "an unexpected error has occurred during RotatePUK"},
      {"returned error",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         // A returned error is not an exception: its code and text arrive unchanged and without a
         // prefix.
         return ErrorDesc(7, "kept as it is");
       },
       7, "kept as it is"},
  };
  for (const FailingBody& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordedCall answer = rotatePUK(c.body);
    // The id is rotatePUK's default argument; it must come back on failures as it does on success.
    EXPECT_THAT(answer.ids, ElementsAre("r1"));
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), c.code);
    EXPECT_EQ(answer.error->get_error_msg(), c.message);
  }
}

TEST_F(ServiceOperationFrameTest, ALibraryErrorKeepsItsExceptionInfo) {
  const RecordedCall answer =
      rotatePUK([](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
        throw ClientException(2003, "no", static_cast<InternalErrorExtendedCode>(118));
      });
  ASSERT_TRUE(answer.error.has_value());
  // The info comes back through a base pointer. The cast gives null when the info is absent or of
  // another kind, so the check below must stay ahead of the dereference.
  const auto info =
      std::dynamic_pointer_cast<InternalErrorExceptionInfo>(answer.error->get_exception_info());
  ASSERT_NE(info, nullptr);
  // The extended code travels only in this info object; the message and the main code do not show
  // it.
  EXPECT_EQ(info->get_ext_code(), 118);
}

TEST_F(ServiceOperationFrameTest, ReviewAndApprovalCodesTellTheHostOfAChangeFirst) {
  struct Case {
    const char* what;
    NullBody body;
    std::vector<std::string> ops;
  };
  // The notice depends on the code and not on how the error left the body: 20001 is returned and
  // 50005 thrown, and both bring it. 20005 is the counterexample that brings the answer alone.
  // Where there is a notice, it must come before the answer.
  const std::vector<Case> cases = {
      {"returned 20001",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         return ErrorDesc(20001, "Review all devices before generating a backup key!");
       },
       {"OnIdentityOrDeviceChanged", "OnRotatePUK"}},
      {"thrown 50005",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         throw ClientException(50005, "device not approved", EXT_CODE_NONE);
       },
       {"OnIdentityOrDeviceChanged", "OnRotatePUK"}},
      {"returned 20005",
       [](const std::shared_ptr<Context>&) -> ErrorOrResult<std::nullptr_t, ErrorDesc> {
         return ErrorDesc(20005, "provided seqno does not match most recent seqno");
       },
       {"OnRotatePUK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty log, or the callbacks of the case before would be part of its
    // order.
    host_.app().log().Clear();
    rotatePUK(c.body);
    // rotatePUK stops pumping at the answer. Two more rounds bring in a notice that was queued
    // behind it, which would then fail the order check.
    host_.pump().Pump(2);
    EXPECT_THAT(opsAmong(host_, {"OnIdentityOrDeviceChanged", "OnRotatePUK"}),
                ElementsAreArray(c.ops));
  }
}

TEST_F(ServiceOperationFrameTest, ABodyRunsOnAWorkerWithTheDeviceKeyAndItsValueArrives) {
  runAsync<bool, OnDeviceIsProvisionedTask>(
      "r2", "DeviceIsProvisioned", [](const std::shared_ptr<Context>& ctx) {
        // Both conditions are checked inside the body and folded into the one value that travels
        // back, so a wrong thread or an empty key reaches the host as false. The key is read only
        // if the thread is a worker.
        return ErrorOrResult<bool, ErrorDesc>(ctx->IsWorkerThread() &&
                                              !ctx->GetDeviceKey().Serialize().empty());
      });
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count("OnDeviceIsProvisioned"); }));
  const RecordedCall answer = *host_.app().log().Last("OnDeviceIsProvisioned");
  EXPECT_THAT(answer.ids, ElementsAre("r2"));
  EXPECT_FALSE(answer.error.has_value());
  EXPECT_TRUE(answer.As<bool>());
}

TEST_F(ServiceOperationFrameTest, TheCallReturnsBeforeTheBodyEndsAndTheAnswerWaitsForHeartbeat) {
  // The body waits on release and reports through finished, so the test decides when it ends. A
  // shared_future can be copied into the closure, which a plain future cannot.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  std::future<void> body_finished = finished.get_future();
  runAsync<std::nullptr_t, OnRotatePUKTask>(
      "r3", "RotatePUK", [released, &finished](const std::shared_ptr<Context>&) {
        released.wait();
        finished.set_value();
        return ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr);
      });
  // Getting here at all shows that the body is not run inside the call: it is still blocked on
  // release, which is set only below.
  EXPECT_EQ(host_.app().log().Count("OnRotatePUK"), 0u);
  release.set_value();
  // Without this wait the zero count that follows could just mean that the body had not finished
  // yet.
  body_finished.wait();
  // The answer is queued for the host's thread, not delivered from the
  // worker.
  EXPECT_EQ(host_.app().log().Count("OnRotatePUK"), 0u);
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count("OnRotatePUK") == 1; }));
}

TEST_F(ServiceOperationFrameTest, ARequestIdUsedTwiceIsAnsweredTwice) {
  // Both calls are made before any pumping, so two requests with one id are open together. Neither
  // replaces the other.
  host_.service().RotatePUK("same");
  host_.service().RotatePUK("same");
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count("OnRotatePUK") == 2; }));
  for (const RecordedCall& answer : host_.app().log().Calls("OnRotatePUK")) {
    EXPECT_THAT(answer.ids, ElementsAre("same"));
  }
}

// Every asynchronous call the host can make, by the name of its answer.
struct HostCall {
  const char* answer;
  // Takes the interface and not Service, so the same entry can also be called on a plain IService.
  std::function<void(IService&, const std::string&)> call;
};

// Built on first use and kept until the program ends, so the reference stays valid. The names are
// the callbacks as the log records them: GenerateBackupKey is answered as OnGenerateBackupKeyEx.
// An operation added here is covered by the signed-in test and the gate tests alike.
const std::vector<HostCall>& operations() {
  static const std::vector<HostCall> calls = {
      {"OnDeviceIsProvisioned",
       [](IService& s, const std::string& r) { s.DeviceIsProvisioned(r); }},
      {"OnGetIdentityAndDevices",
       [](IService& s, const std::string& r) { s.GetIdentityAndDevices(r); }},
      {"OnEnsureDeviceIsProvisioned",
       [](IService& s, const std::string& r) { s.EnsureDeviceIsProvisioned(r); }},
      {"OnProvisionFirstDevice",
       [](IService& s, const std::string& r) { s.ProvisionFirstDevice(r); }},
      {"OnReviewIdentityAndDevices",
       [](IService& s, const std::string& r) { s.ReviewIdentityAndDevices(r, 3, {}, true); }},
      {"OnGetDevicesToReviewForBackupKey",
       [](IService& s, const std::string& r) { s.GetDevicesToReviewForBackupKey(r, "key"); }},
      {"OnRevokeDevice", [](IService& s, const std::string& r) { s.RevokeDevice(r, {}); }},
      {"OnRenameDevice", [](IService& s, const std::string& r) { s.RenameDevice(r, "room-5"); }},
      {"OnRotatePUK", [](IService& s, const std::string& r) { s.RotatePUK(r); }},
      {"OnRotateDeviceKey", [](IService& s, const std::string& r) { s.RotateDeviceKey(r); }},
      {"OnGenerateBackupKeyEx", [](IService& s, const std::string& r) { s.GenerateBackupKey(r); }},
      {"OnSetLockdownMode", [](IService& s, const std::string& r) { s.SetLockdownMode(r, true); }},
      {"OnApproveFromBackupKey",
       [](IService& s, const std::string& r) { s.ApproveFromBackupKey(r, "key", 4); }},
  };
  return calls;
}

// The ten operations the library does not offer, with the text of their
// interface default.
struct RefusedCall {
  HostCall host_call;
  // Points to the constant that the interface header provides, so the expectation follows the text
  // if it is reworded.
  const char* text;
};

// Each entry pairs a call with the constant of the same operation. The texts differ by operation,
// so a wrong pairing fails the comparison with the default's exception.
const std::vector<RefusedCall>& refusedOperations() {
  namespace texts = i_service_not_implemented;
  static const std::vector<RefusedCall> calls = {
      {{"OnGetProvisioningIdentityChanges",
        [](IService& s, const std::string& r) { s.GetProvisioningIdentityChanges(r); }},
       texts::kGetProvisioningIdentityChanges},
      {{"OnProvisioningReviewIdentityChanges",
        [](IService& s, const std::string& r) {
          s.ProvisioningReviewIdentityChanges(r, DeviceInfo{}, 1, {}, false);
        }},
       texts::kProvisioningReviewIdentityChanges},
      {{"OnGetIdentityChanges", [](IService& s, const std::string& r) { s.GetIdentityChanges(r); }},
       texts::kGetIdentityChanges},
      {{"OnReviewIdentityChanges",
        [](IService& s, const std::string& r) { s.ReviewIdentityChanges(r, 1, {}, false); }},
       texts::kReviewIdentityChanges},
      {{"OnGroupCreate", [](IService& s, const std::string& r) { s.GroupCreate(r, {}); }},
       texts::kGroupCreate},
      {{"OnGroupListMembersAndInfo",
        [](IService& s, const std::string& r) { s.GroupListMembersAndInfo(r, {}); }},
       texts::kGroupListMembersAndInfo},
      {{"OnGroupChangeMembers",
        [](IService& s, const std::string& r) { s.GroupChangeMembers(r, {}, {}, {}); }},
       texts::kGroupChangeMembers},
      {{"OnGroupApproveMembers",
        [](IService& s, const std::string& r) { s.GroupApproveMembers(r, {}, {}); }},
       texts::kGroupApproveMembers},
      {{"OnGroupChangeSettings",
        [](IService& s, const std::string& r) { s.GroupChangeSettings(r, {}, {}); }},
       texts::kGroupChangeSettings},
      {{"OnGroupSelfJoin", [](IService& s, const std::string& r) { s.GroupSelfJoin(r, {}); }},
       texts::kGroupSelfJoin},
  };
  return calls;
}

TEST_F(ServiceOperationFrameTest, EachOfferedOperationAnswersOnceUnderItsRequestId) {
  for (const HostCall& c : operations()) {
    SCOPED_TRACE(c.answer);
    // The id is made from the callback name, such as id-OnRotatePUK, so an answer delivered under
    // another operation's id is noticed. Whether the operation succeeded is not checked, only that
    // it was answered.
    c.call(host_.service(), std::string("id-") + c.answer);
    // The log is not cleared between entries, so a count of 1 requires that no earlier operation
    // brought this callback. Waiting here also means that each operation has answered before the
    // next one starts.
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count(c.answer) == 1; }));
    EXPECT_THAT(host_.app().log().Last(c.answer)->ids, ElementsAre(std::string("id-") + c.answer));
  }
}

TEST_F(ServiceOperationFrameTest, TheUnofferedOperationsAnswerOnceWithTheInterfacesText) {
  // The bare interface can be created because its methods have bodies, and those throw.
  IService defaults;
  for (const RefusedCall& c : refusedOperations()) {
    SCOPED_TRACE(c.host_call.answer);
    // The interface's own default throws the very text the service answers.
    try {
      c.host_call.call(defaults, "d");
      // Reached only if the call returned normally, which would otherwise go unnoticed.
      ADD_FAILURE() << "the default did not throw";
    } catch (const std::runtime_error& e) {
      // Compares the characters, not the pointers.
      EXPECT_STREQ(e.what(), c.text);
    }
    // The same call on the service does not throw at the host; the refusal comes later as an
    // ordinary answer with code 1.
    EXPECT_NO_THROW(c.host_call.call(host_.service(), "slot"));
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count(c.host_call.answer) == 1; }));
    // The wait ends at the first answer, so a second one needs these rounds to show up in the
    // count below.
    host_.pump().Pump(2);
    EXPECT_EQ(host_.app().log().Count(c.host_call.answer), 1u);
    const RecordedCall answer = *host_.app().log().Last(c.host_call.answer);
    EXPECT_THAT(answer.ids, ElementsAre("slot"));
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), 1);
    EXPECT_EQ(answer.error->get_error_msg(), c.text);
  }
}

TEST_F(ServiceOperationFrameTest, GetIdentityAndDevicesFailsUnderItsOwnName) {
  // Without a chain the listing asks the key server, which fails.
  host_.server().FailRequests("userContactInfo",
                              testing::FakeKeyServer::Error(404, 3, "no contact info"));
  host_.service().GetIdentityAndDevices("ids");
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.app().log().Count("OnGetIdentityAndDevices"); }));
  const RecordedCall answer = *host_.app().log().Last("OnGetIdentityAndDevices");
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_THAT(answer.error->get_error_msg(), StartsWith("internal error during "
                                                        "GetIdentityAndDevices: "));
}

// Calls of a service that is not ready: none may throw, none is answered.
// The backup key the host hands over lives in the operation's body until
// the body is done with it; no copy goes back to the heap unwiped.
TEST_F(ServiceOperationFrameTest, TheBodiesCopiesOfABackupKeyAreWiped) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  // At 27 characters the key exceeds the inline buffer of the common std::string implementations,
  // so its copies live on the heap, where the watch can see them freed.
  const std::string backup_key = "backup-key-6d1e0c93a8f2b47a";
  // The pattern list outlives the watch, so that its own copies are not
  // counted.
  const std::vector<std::vector<std::uint8_t>> patterns = {
      std::vector<std::uint8_t>(backup_key.begin(), backup_key.end())};
  // Declared after the key and the patterns, so it is destroyed before them and does not count
  // their own release.
  const testing_util::FreedMemoryWatch watch(patterns);
  host_.service().GetDevicesToReviewForBackupKey("r1", backup_key);
  host_.service().ApproveFromBackupKey("r2", backup_key, 3);
  // Both answers must be in before the hits are read, because a body still at work may not have
  // freed its copies yet.
  ASSERT_TRUE(host_.PumpUntil([&] {
    return host_.app().log().Count("OnGetDevicesToReviewForBackupKey") == 1 &&
           host_.app().log().Count("OnApproveFromBackupKey") == 1;
  }));
  EXPECT_EQ(watch.Hits(), 0);
}

// Has no SetUp on purpose: each test brings the host to the state it wants before it makes the
// calls.
class ServiceOperationGateTest : public ::testing::Test {
 protected:
  void callEverything() {
    for (const HostCall& c : operations()) EXPECT_NO_THROW(c.call(host_.service(), "early"));
    for (const RefusedCall& c : refusedOperations()) {
      EXPECT_NO_THROW(c.host_call.call(host_.service(), "early"));
    }
    // Nothing is expected, so there is no condition to wait for. A fixed five rounds give a
    // wrongly queued answer the time to be delivered.
    host_.pump().Pump(5);
  }

  // Every answer and notice the calls above could bring.
  std::vector<std::string> answers() {
    // Two names that the tables lack: the change notice that can precede an answer, and
    // OnGenerateBackupKey, since the table lists only the Ex form.
    std::set<std::string> names = {"OnIdentityOrDeviceChanged", "OnGenerateBackupKey"};
    for (const HostCall& c : operations()) names.insert(c.answer);
    for (const RefusedCall& c : refusedOperations()) names.insert(c.host_call.answer);
    return opsAmong(host_, names);
  }

  ServiceTestHost host_;
};

TEST_F(ServiceOperationGateTest, NothingIsAnsweredBeforeInit) {
  callEverything();
  EXPECT_THAT(answers(), ::testing::IsEmpty());
}

TEST_F(ServiceOperationGateTest, NothingIsAnsweredBeforeSignIn) {
  host_.Init();
  callEverything();
  EXPECT_THAT(answers(), ::testing::IsEmpty());
}

TEST_F(ServiceOperationGateTest, NothingIsAnsweredAfterUninit) {
  // The log is not cleared after sign-in, so the empty result also requires that sign-in itself
  // brings none of these callbacks.
  ASSERT_TRUE(host_.InitAndSignIn());
  host_.service().Uninit();
  callEverything();
  EXPECT_THAT(answers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace jexobase
