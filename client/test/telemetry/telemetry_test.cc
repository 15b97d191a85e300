// Telemetry events as the key server receives them: each Queue* operation
// through the REST client and the fake host to the fake key server's event
// endpoint, with the request compared field by field against one built here.

#include "telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/internal_error.h"
#include "core/sigchain_server_error.h"
#include "runtime/manager.h"
#include "support/in_memory_secret_store.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/recording_jexo_app_service.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyServerTestEnv;
using ::testing::StartsWith;

// The zero byte in the middle shows up any code that treats an id as a C string, which would cut
// it to one byte.
const MeetingUserID kOwn{0x01, 0x00, 0x02};
const MeetingUserID kOther{0xff};
const std::string kMeeting = "meeting-uuid-1";

// What every posted request carries besides its event.
raradiver::v1::PostEventRequest Envelope() {
  // Posted requests are compared whole with one built on this, so a change to the version or token
  // that telemetry sends has to be made here too.
  raradiver::v1::PostEventRequest request;
  request.mutable_semver()->set_major(5);
  request.mutable_semver()->set_minor(13);
  request.mutable_semver()->set_patch(0);
  request.mutable_access_token()->set_token(KeyServerTestEnv::kAccessToken);
  return request;
}

void SetMUID(raradiver::v1::MeetingUserID* id, const MeetingUserID& bytes) {
  // Copying by range keeps embedded zero bytes. Given an empty id it still sets the field, and the
  // caller's mutable_ accessor has already made the enclosing message present.
  id->set_id(std::string(bytes.begin(), bytes.end()));
}

// Runs a real Telemetry, registered in the environment's global context, against the fake server.
// Queue calls hand work to a worker thread, so a test has to stop the telemetry before it reads
// what the server received.
class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryTest() {
    env_.gctx().setManager(&manager_);
    env_.gctx().setTelemetry(ctx_, std::make_unique<Telemetry>(&env_.gctx()));
  }
  // Stops the worker while the members it uses still exist. Tests that have already stopped it are
  // fine, since a second Stop does nothing more.
  ~TelemetryTest() override { telemetry().Stop(ctx_); }

  Telemetry& telemetry() { return *env_.gctx().GetTelemetry(); }

  // Stops the telemetry, so everything queued has been posted.
  std::vector<raradiver::v1::PostEventRequest> Posted() {
    // Events queued after this are dropped, so a test queues all it needs before calling it.
    telemetry().Stop(ctx_);
    return env_.server().Events();
  }

  std::vector<std::string> Logged(const std::string& function) {
    return testing::LoggedMessages(env_.log(), "Telemetry", function);
  }

  KeyServerTestEnv env_;
  testing::RecordingJexoAppService app_;
  testing::InMemorySecretStore store_;
  // Holds pointers to app_ and store_, so it is declared after them and destroyed before them.
  Manager manager_{&app_, &store_};
  std::shared_ptr<Context> ctx_ = Context::NewMainThreadContext(Context::JB_MEETING);
};

// One row of the event table: queue makes the call, expected_event fills in the envelope, and
// posting_line has to appear in the log under the name in operation.
struct EventCase {
  const char* operation;
  std::function<void(Telemetry&, const std::shared_ptr<Context>&)> queue;
  std::function<void(raradiver::v1::PostEventRequest&)> expected_event;
  const char* posting_line;
};

TEST_F(TelemetryTest, EachEventIsPostedAsItsRequest) {
  // The uid in the expected events is the environment's user, not one passed by the caller:
  // QueueGuestRetrySuccess is given "ignored" and still sends this one.
  const std::string uid = KeyServerTestEnv::kUID;
  const EventCase cases[] = {
      {"QueueHeartbeatFailure",
       [](Telemetry& t, const auto& ctx) {
         // The repeated 3 checks that reasons are sent in the order given, neither sorted nor
         // stripped of duplicates.
         t.QueueHeartbeatFailure(ctx, kOwn, kMeeting,
                                 {HeartbeatFailureServerReason(3), HeartbeatFailureServerReason(1),
                                  HeartbeatFailureServerReason(3)});
       },
       [&](auto& request) {
         auto* event = request.mutable_heartbeat_failure();
         event->add_server_reasons(3);
         event->add_server_reasons(1);
         event->add_server_reasons(3);
         event->mutable_meeting_uuid()->set_uuid(kMeeting);
         SetMUID(event->mutable_meeting_userid(), kOwn);
         event->mutable_uid()->set_uid(uid);
       },
       "posting heartbeat failure event"},
      {"QueueHeartbeatFailure",
       [](Telemetry& t, const auto& ctx) { t.QueueHeartbeatFailure(ctx, {}, "", {}); },
       [&](auto& request) {
         auto* event = request.mutable_heartbeat_failure();
         // Setting an empty uuid still makes the message present, which changes the serialised
         // bytes. Without this line the comparison would fail.
         event->mutable_meeting_uuid()->set_uuid("");
         SetMUID(event->mutable_meeting_userid(), {});
         event->mutable_uid()->set_uid(uid);
       },
       "posting heartbeat failure event"},
      {"QueueLeaderChange",
       [](Telemetry& t, const auto& ctx) { t.QueueLeaderChange(ctx, kOther, kOwn, kMeeting); },
       [&](auto& request) {
         // This event carries no uid, just the two participant ids. They differ, so swapping the
         // new leader and the poster would be noticed.
         auto* event = request.mutable_leader_change();
         SetMUID(event->mutable_new_leader_userid(), kOther);
         event->mutable_meeting_uuid()->set_uuid(kMeeting);
         SetMUID(event->mutable_poster_meeting_userid(), kOwn);
       },
       "posting leader change event"},
      {"QueueLockMeeting",
       [](Telemetry& t, const auto& ctx) { t.QueueLockMeeting(ctx, kOwn, kMeeting, false); },
       [&](auto& request) {
         auto* event = request.mutable_lock_meeting();
         SetMUID(event->mutable_meeting_userid(), kOwn);
         event->mutable_meeting_uuid()->set_uuid(kMeeting);
         event->mutable_uid()->set_uid(uid);
         event->set_locked(false);
       },
       "posting lock the meeting event"},
      {"QueueRejectParticipant",
       [](Telemetry& t, const auto& ctx) { t.QueueRejectParticipant(ctx, kOwn, kOther, kMeeting); },
       [&](auto& request) {
         auto* event = request.mutable_reject_participant();
         SetMUID(event->mutable_meeting_userid(), kOwn);
         event->mutable_meeting_uuid()->set_uuid(kMeeting);
         event->mutable_uid()->set_uid(uid);
         // The rejected participant's id travels in this field as raw bytes, so kOther becomes the
         // single byte 0xff.
         event->mutable_reject_meeting_uuid()->set_uuid("\xff");
       },
       "posting reject participant event"},
      {"QueueUnexpectedError",
       [](Telemetry& t, const auto& ctx) {
         t.QueueUnexpectedError(ctx, kOwn, UserID("bob"), kOther, kMeeting,
                                raradiver::v1::UE_UPDATESERVERKEYS,
                                std::make_exception_ptr(InternalError(
                                    7001, "boom", static_cast<InternalErrorExtendedCode>(7))));
       },
       [&](auto& request) {
         auto* event = request.mutable_unexpected_error_event();
         event->mutable_poster_uid()->set_uid(uid);
         SetMUID(event->mutable_poster_meeting_userid(), kOwn);
         event->mutable_associated_uid()->set_id("bob");
         SetMUID(event->mutable_associated_meeting_userid(), kOther);
         event->mutable_meeting_uuid()->set_uuid(kMeeting);
         event->set_type(raradiver::v1::UE_UPDATESERVERKEYS);
         // The exception is reduced to its kind and two codes; the text "boom" is not part of the
         // event.
         event->mutable_exception()->set_type(raradiver::v1::EX_INTERNAL);
         event->mutable_exception()->set_code(7001);
         event->mutable_exception()->set_ext_code(7);
       },
       "posting unexpected error event: 7"},
      // Empty participant ids and meeting are still sent, present and empty.
      {"QueueUnexpectedError",
       [](Telemetry& t, const auto& ctx) {
         t.QueueUnexpectedError(
             ctx, {}, UserID("carol"), {}, "", raradiver::v1::UE_PUK_MISSING,
             std::make_exception_ptr(
                 ClientException(20004, "bad", static_cast<InternalErrorExtendedCode>(117))));
       },
       [&](auto& request) {
         auto* event = request.mutable_unexpected_error_event();
         event->mutable_poster_uid()->set_uid(uid);
         SetMUID(event->mutable_poster_meeting_userid(), {});
         event->mutable_associated_uid()->set_id("carol");
         SetMUID(event->mutable_associated_meeting_userid(), {});
         event->mutable_meeting_uuid()->set_uuid("");
         event->set_type(raradiver::v1::UE_PUK_MISSING);
         // A ClientException is sent as the internal kind with its own codes. The number in the
         // log line is not the extended code: 117 is sent here and 13 is logged.
         event->mutable_exception()->set_type(raradiver::v1::EX_INTERNAL);
         event->mutable_exception()->set_code(20004);
         event->mutable_exception()->set_ext_code(117);
       },
       "posting unexpected error event: 13"},
      {"QueueGuestRetrySuccess",
       [](Telemetry& t, const auto& ctx) { t.QueueGuestRetrySuccess(ctx, UserID("ignored")); },
       [&](auto& request) { request.mutable_guest_retry_success()->mutable_uid()->set_uid(uid); },
       "posting guest retry success event"},
      {"QueueMKChallengeFailure",
       [](Telemetry& t, const auto& ctx) { t.QueueMKChallengeFailure(ctx, kOwn, kMeeting); },
       [&](auto& request) {
         auto* event = request.mutable_mk_challenge_failure();
         SetMUID(event->mutable_meeting_userid(), kOwn);
         event->mutable_meeting_uuid()->set_uuid(kMeeting);
         event->mutable_uid()->set_uid(uid);
       },
       "posting mk challenge failure"},
  };
  // Everything goes through one Telemetry before it is drained. Posts leave in queue order, which
  // is what lets posted[i] be matched with cases[i] below.
  for (const EventCase& c : cases) c.queue(telemetry(), ctx_);
  const auto posted = Posted();
  // Has to be an ASSERT: the loop runs over posted and indexes cases, so extra posts would read
  // past the end of the array.
  ASSERT_EQ(posted.size(), std::size(cases));
  for (size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].operation) + " #" + std::to_string(i));
    raradiver::v1::PostEventRequest expected = Envelope();
    cases[i].expected_event(expected);
    // Comparing serialised bytes also catches fields that should not be there and tells an empty
    // message from an absent one.
    EXPECT_EQ(posted[i].SerializeAsString(), expected.SerializeAsString())
        << posted[i].DebugString();
    // Contains, not an exact list, because some operations appear in two rows and log a line for
    // each.
    EXPECT_THAT(Logged(cases[i].operation), Contains(cases[i].posting_line));
  }
  for (const auto& request : env_.server().Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "event");
  }
}

TEST_F(TelemetryTest, ExceptionKinds) {
  struct Case {
    const char* what;
    std::exception_ptr exception;
    std::string expected;  // serialised raradiver.v1.Exception
  };
  // Builds the expected record. An empty optional leaves its field unset, which is not the same as
  // sending zero.
  auto record = [](raradiver::v1::ExceptionTyp type, std::optional<int> code,
                   std::optional<int> ext) {
    raradiver::v1::Exception e;
    e.set_type(type);
    if (code) e.set_code(*code);
    if (ext) e.set_ext_code(*ext);
    return e.SerializeAsString();
  };
  // The subclass is built from server code 27 but is expected with code 2 and extended code 19. A
  // crypto exception has a code and no extended one, and other standard exceptions carry neither.
  const Case cases[] = {
      {"internal error",
       std::make_exception_ptr(InternalError(7001, "x", static_cast<InternalErrorExtendedCode>(7))),
       record(raradiver::v1::EX_INTERNAL, 7001, 7)},
      {"subclass of internal error",
       std::make_exception_ptr(SigchainServerError(static_cast<RaradiverErrorCode>(27), "x")),
       record(raradiver::v1::EX_INTERNAL, 2, 19)},
      {"crypto exception", std::make_exception_ptr(jexobox::CryptoException(31)),
       record(raradiver::v1::EX_CRYPTO, 31, std::nullopt)},
      {"runtime error", std::make_exception_ptr(std::runtime_error("x")),
       record(raradiver::v1::EX_MISC, std::nullopt, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Telemetry::serializeException(c.exception).SerializeAsString(), c.expected);
  }
  // A thrown int fits none of the kinds above, so it leaves serializeException unchanged and
  // reaches the caller.
  EXPECT_THROW(Telemetry::serializeException(std::make_exception_ptr(42)), int);
}

// Stop posts what was queued before it, in order; what comes after is dropped.
TEST_F(TelemetryTest, StopDrainsAndLaterEventsAreDropped) {
  // The meeting uuid doubles as a sequence number, so the loop below can check the order of
  // arrival.
  for (int i = 0; i < 5; ++i) telemetry().QueueLockMeeting(ctx_, kOwn, std::to_string(i), true);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(posted[i].lock_meeting().meeting_uuid().uuid(), std::to_string(i));
  }
  EXPECT_THAT(Logged("Stop"), ElementsAre("stopping telemetry"));

  // The worker pool refuses this task and logs that it did; the caller gets no error and the
  // server still has five events.
  telemetry().QueueGuestRetrySuccess(ctx_, UserID(KeyServerTestEnv::kUID));
  telemetry().Stop(ctx_);
  EXPECT_EQ(env_.server().Events().size(), 5u);
  EXPECT_THAT(testing::LoggedMessages(env_.log(), "WorkerThreadPool[NONE]", "PushTask"),
              Contains("not pushing task, worker thread already shutdown"));
  // Still one line after two calls: the second Stop returns without logging or stopping anything
  // again.
  EXPECT_THAT(Logged("Stop"), ElementsAre("stopping telemetry"));
}

// Stop cancels the work of the running task; the post already under way
// still completes, like the ones queued behind it.
TEST_F(TelemetryTest, StopLetsThePostUnderWayFinish) {
  // Answers slowly, so that the first post is still waiting for its reply when Stop is called.
  env_.server().AddRoute("POST", "keyserver", "1.0", "event", testing::FakeKeyServer::Auth::kNone,
                         [](const testing::KeyServerRequest&) {
                           testing::FakeHTTPAnswer answer = testing::FakeHTTPAnswer::Status(200);
                           answer.delay = std::chrono::milliseconds(100);
                           return answer;
                         });
  for (int i = 0; i < 3; ++i) telemetry().QueueLockMeeting(ctx_, kOwn, kMeeting, true);
  // Without this wait Stop could run before the first post had started, and the test would not
  // cover a task under way.
  ASSERT_TRUE(env_.web().WaitForHTTPRequests(1));
  telemetry().Stop(ctx_);
  EXPECT_EQ(env_.server().Requests().size(), 3u);
  // Failed posts are logged from a lambda, hence the function name operator(). An empty list means
  // that cancelling did not make any of the three fail.
  EXPECT_THAT(Logged("operator()"), IsEmpty());
}

TEST_F(TelemetryTest, StopWithoutStartDoesNothing) {
  // Not registered in the global context, unlike the fixture's own instance. That one is stopped
  // after the test body, so a line logged here could come from idle alone.
  Telemetry idle(&env_.gctx());
  idle.Stop(ctx_);
  EXPECT_THAT(Logged("Stop"), IsEmpty());
}

// A failed post is logged under the event's prefix and nothing else
// happens: the next event still goes out.
TEST_F(TelemetryTest, FailedPostIsOnlyLogged) {
  // Counts attempts, not events. The route fails the first five, which are all spent on the lock
  // event, and the sixth carries the challenge failure. A different number of attempts per post
  // would need a different limit here.
  int calls = 0;
  env_.server().AddRoute("POST", "keyserver", "1.0", "event", testing::FakeKeyServer::Auth::kNone,
                         [&](const testing::KeyServerRequest&) {
                           ++calls;
                           return calls <= 5 ? testing::FakeKeyServer::Error(500, 0, "down")
                                             : testing::FakeHTTPAnswer::Status(200);
                         });
  telemetry().QueueLockMeeting(ctx_, kOwn, kMeeting, true);
  telemetry().QueueMKChallengeFailure(ctx_, kOwn, kMeeting);
  // Called to drain the queue. The route handler writes to calls, so it is read after the posts
  // are done.
  Posted();
  EXPECT_EQ(calls, 6);
  // Five failed attempts leave one error line, because the post is reported when it is given up
  // and not on each try.
  EXPECT_THAT(Logged("operator()"),
              ElementsAre(StartsWith("error posting lock the meeting event: ")));
  // The failure does not reach the host application either: no operation was recorded on it.
  EXPECT_TRUE(app_.log().Ops().empty());
}

}  // namespace
}  // namespace jexobase
