// The meeting-key message sender: late sessions get the whole history in
// order, ended sessions get nothing more, and a session registered while
// keys are being sent gets each key exactly once.

#include "meeting/lpl_mksender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/context.h"
#include "support/fake_meeting_app.h"
#include "support/held_meeting_object.h"
#include "support/test_user_context.h"

namespace jexobase::lpl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives one MeetingKeyMessageSender against a fake host app that logs its calls. Sending a key or
// registering a session leads to host tasks in the manager's queue, and nothing is checked until
// Delivered() runs that queue and groups the logged calls by session. The log grows through a
// test, so each expectation names every message a session got since the test began, not just the
// newest.
class MeetingKeyMessageSenderTest : public ::testing::Test {
 protected:
  // Runs the queued host tasks, as the host's Heartbeat does, and returns
  // the messages each session received so far, in order.
  std::map<std::uint64_t, std::vector<std::string>> Delivered() {
    user_.manager.ExecuteQueue(main_, false);
    std::map<std::uint64_t, std::vector<std::string>> delivered;
    // The log is not cleared here, so a later call returns the earlier messages again. A session
    // that got no message has no entry in the map.
    for (auto const& call : app_.log().Calls("SendMCMCryptoSessionMessage")) {
      auto const& [session, message] = call.As<std::pair<std::uint64_t, std::string>>();
      delivered[session].push_back(message);
    }
    return delivered;
  }

  std::shared_ptr<Context> const main_ = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> const worker_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  // Declaration order matters: held_app_ and sender_ are built from user_ and app_, so these must
  // come first. Destruction runs in reverse, so the sender goes before what it points to.
  testing::TestUserContext user_;
  testing::FakeMeetingApp app_;
  testing::HeldMeetingObject held_app_{user_.manager, app_};
  MeetingKeyMessageSender sender_{&user_.gctx, &app_,
                                  MeetingDesc{"meeting-1", "uuid-1", MeetingType::MASTER},
                                  MeetingParticipant{MeetingUserID{1, 2}, 7, "hw-me", {}}};
};

TEST_F(MeetingKeyMessageSenderTest, ALateSessionGetsTheHistoryInOrderThenEachNewKey) {
  sender_.SendMeetingKeyMessage(worker_, "key-1");
  sender_.SendMeetingKeyMessage(worker_, "key-2");
  sender_.SendMeetingKeyMessage(worker_, "key-3");
  // With no session registered, running the queue delivers nothing; the three keys show up only as
  // history below.
  EXPECT_THAT(Delivered(), IsEmpty());

  sender_.SessionInitiated(main_, 11);
  EXPECT_THAT(Delivered()[11], ElementsAre("key-1", "key-2", "key-3"));
  sender_.SendMeetingKeyMessage(worker_, "key-4");
  EXPECT_THAT(Delivered()[11], ElementsAre("key-1", "key-2", "key-3", "key-4"));
}

TEST_F(MeetingKeyMessageSenderTest, EveryRegisteredSessionGetsEachKey) {
  sender_.SessionInitiated(main_, 1);
  sender_.SessionInitiated(main_, 2);
  sender_.SendMeetingKeyMessage(worker_, "key-1");
  auto delivered = Delivered();
  EXPECT_THAT(delivered[1], ElementsAre("key-1"));
  EXPECT_THAT(delivered[2], ElementsAre("key-1"));
}

TEST_F(MeetingKeyMessageSenderTest, AnEndedSessionGetsNothingMoreAndReplaysAllWhenBack) {
  sender_.SessionInitiated(main_, 5);
  sender_.SendMeetingKeyMessage(worker_, "key-1");
  sender_.SessionDestructed(main_, 5);
  sender_.SendMeetingKeyMessage(worker_, "key-2");
  // The queue first runs here, after the session ended: key-1, sent before the end, still arrives,
  // while key-2, sent after it, does not.
  EXPECT_THAT(Delivered()[5], ElementsAre("key-1"));

  sender_.SessionInitiated(main_, 5);
  // The first key-1 is the delivery from before the end. The replay adds key-1 and key-2, so it
  // includes the key sent while the session was away.
  EXPECT_THAT(Delivered()[5], ElementsAre("key-1", "key-1", "key-2"));
  sender_.SendMeetingKeyMessage(worker_, "key-3");
  EXPECT_THAT(Delivered()[5], ElementsAre("key-1", "key-1", "key-2", "key-3"));
}

TEST_F(MeetingKeyMessageSenderTest, EndingAnUnknownSessionChangesNothing) {
  sender_.SessionInitiated(main_, 1);
  sender_.SessionDestructed(main_, 2);
  sender_.SendMeetingKeyMessage(worker_, "key-1");
  EXPECT_THAT(Delivered()[1], ElementsAre("key-1"));
  // Uses count because indexing a missing session would create an empty list.
  EXPECT_EQ(Delivered().count(2), 0u);
}

TEST_F(MeetingKeyMessageSenderTest, ASessionRegisteredTwiceGetsTheHistoryAgainButEachKeyOnce) {
  sender_.SendMeetingKeyMessage(worker_, "key-1");
  sender_.SessionInitiated(main_, 3);
  sender_.SessionInitiated(main_, 3);
  sender_.SendMeetingKeyMessage(worker_, "key-2");
  // Each registration replays key-1, hence two copies; the single key-2 shows that the second
  // registration did not add the session twice.
  EXPECT_THAT(Delivered()[3], ElementsAre("key-1", "key-1", "key-2"));
}

// Sessions register on one thread while keys are sent on another: each
// session gets every key exactly once and in sending order, whether through
// the history or directly.
TEST_F(MeetingKeyMessageSenderTest, SessionsRegisteredDuringSendsGetEachKeyOnceInOrder) {
  constexpr int kKeys = 200;
  constexpr std::uint64_t kSessions = 50;
  std::thread keys([this] {
    for (int n = 0; n < kKeys; ++n) sender_.SendMeetingKeyMessage(worker_, std::to_string(n));
  });
  std::thread sessions([this] {
    // A context of its own, so that the two threads do not share worker_.
    auto const ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
    for (std::uint64_t session = 1; session <= kSessions; ++session) {
      sender_.SessionInitiated(ctx, session);
    }
  });
  // Both threads must finish before the queue is run and the lists are compared.
  keys.join();
  sessions.join();

  // If a session registers after keys 0 to 119, it gets those as history and 120 to 199 directly;
  // the expected list is the same wherever the split falls.
  std::vector<std::string> all;
  for (int n = 0; n < kKeys; ++n) all.push_back(std::to_string(n));
  auto delivered = Delivered();
  // The loop below visits only sessions present in the map, so this check catches one that
  // received nothing.
  ASSERT_EQ(delivered.size(), kSessions);
  for (auto const& [session, messages] : delivered) {
    EXPECT_EQ(messages, all) << "session " << session;
  }
}

}  // namespace
}  // namespace jexobase::lpl
