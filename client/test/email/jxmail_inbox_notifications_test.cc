/*
 * Feeds new-key and device-approved notices to the e-mail object's inbox handler and checks what
 * reaches the host app, and when. The fixture takes the handler from the recorded registration
 * call, so the tests enter by the route the inbox itself uses. From a worker context a notice is
 * held until the next Pump; from a main-thread context it arrives before the call returns. The
 * last test calls the object directly, because before sign-in there is no registration to take a
 * handler from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/user_keys_at_seqno.h"
#include "client/sigchains.pb.h"
#include "core/context.h"
#include "core/proto_serialize.h"
#include "email/jxmail.h"
#include "sigchain/i_sigchain_inbox_notification_handler.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using testing::EmailTestUser;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Handler = sigchain_inbox::INotificationHandler;

std::string const kAlice = "alice@example.com";
std::string const kBob = "bob@example.com";
// The own address as the user's chain spells it.
std::string const kStoredAddress = "Alice@Example.com";

// The inbox hands on the context it runs under: the e-mail object's own at
// registration, the service's when a chain update is flushed.
std::shared_ptr<Context> inboxWorkerCtx(Context::SourceApplication app = Context::JB_JXMAIL) {
  return Context::NewWorkerThreadContext(app);
}
std::shared_ptr<Context> inboxMainCtx(Context::SourceApplication app = Context::JB_JXMAIL) {
  return Context::NewMainThreadContext(app);
}

// Calls the handler from a thread of its own, as the inbox does when a
// chain update is processed in the background.
void fromInboxThread(std::function<void()> const& notify) {
  // Joining before the return means the handler has finished by the time the caller goes on, so a
  // count of zero right afterwards shows a queued notice and not one still on its way.
  std::thread inbox(notify);
  inbox.join();
}

class JxmailInboxNotificationsTest : public ::testing::Test {
 protected:
  JxmailInboxNotificationsTest() {
    users_.AddUser(kAlice);
    users_.AddUser(kBob);
  }

  // The handler the object registered with the inbox at sign-in.
  Handler& registered() {
    // Registration may finish after sign-in does, so the recorded call is awaited by pumping
    // before its argument is read. The reference is to the object inside user_ and is good only as
    // long as that object lives.
    auto const& calls = user_.context.inbox_calls;
    EXPECT_TRUE(user_.PumpUntil([&] { return calls.Count("InboxStorage::RegisterHandler") > 0; }));
    return *calls.Last("InboxStorage::RegisterHandler")->As<Handler*>();
  }

  // The inbox's record of the user's rotated keys: two keys, in an order
  // the answer must keep.
  client::UserKeysAtSeqno rotatedKeys() const {
    // Bob's key goes in before Alice's although the record is Alice's, so an answer that sorted
    // the keys or put the owner's first would show. The address is in the stored spelling, not
    // kAlice, which reveals any change of case on the way.
    client::UserKeysAtSeqno message;
    *message.mutable_entity_id() = users_.EntityID(kAlice);
    *message.add_public_keys() = users_.Public(kBob).get_latest_encryption_key().to_proto();
    *message.add_public_keys() = users_.Public(kAlice).get_latest_encryption_key().to_proto();
    message.mutable_seqno()->set_seqno(7);
    message.set_email(kStoredAddress);
    return message;
  }

  // Both counts run from the start of the app's log or its last Clear, so a test that needs a
  // fresh baseline must clear the log first.
  std::size_t keyNotices() const { return user_.app.log().Count("NotifyUserKeys"); }
  std::size_t approvals() const { return user_.app.log().Count("NotifyDeviceApproved"); }

  EmailTestUser user_;
  testing::SimulatedEmailUsers users_;
};

TEST_F(JxmailInboxNotificationsTest, NewKeysFromAWorkerWaitForTheNextPump) {
  Handler& handler = registered();
  EXPECT_EQ(handler.GetSigchainInboxHandlerType(), sigchain_inbox::HandlerType::JXMAIL);
  fromInboxThread([&] { handler.OnSigchainInboxNewPUK(inboxWorkerCtx(), rotatedKeys()); });
  // Zero here and one after the Pump together show that the worker only queues the notice.
  EXPECT_EQ(keyNotices(), 0u);
  user_.Pump();
  ASSERT_EQ(keyNotices(), 1u);

  auto const notice = user_.app.log().Last("NotifyUserKeys");
  EXPECT_EQ(notice->ids[0], kStoredAddress);
  ASSERT_FALSE(notice->error.has_value());
  auto const& keys = notice->As<UserKeysAtSeqno>();
  EXPECT_EQ(keys.entity_id, EncodeForExternal(users_.EntityID(kAlice)));
  EXPECT_EQ(keys.seqno, 7u);
  EXPECT_THAT(keys.public_keys,
              ElementsAre(users_.Public(kBob).get_latest_encryption_key().serialize(),
                          users_.Public(kAlice).get_latest_encryption_key().serialize()));
  // Each notice logs an entry line with "+" and an exit line with "-", both carrying the sequence
  // number. The exit line is matched by substring because more text may surround that part.
  EXPECT_THAT(user_.HostLines("OnSigchainInboxNewPUK"),
              ElementsAre("D + seqno=7", HasSubstr("- seqno=7")));
}

TEST_F(JxmailInboxNotificationsTest, NoticesOnTheMainThreadReachTheHostBeforeTheCallReturns) {
  Handler& handler = registered();
  handler.OnSigchainInboxNewPUK(inboxMainCtx(), rotatedKeys());
  // No Pump comes between the call and this check; adding one would hide a notice that had wrongly
  // been queued.
  EXPECT_EQ(keyNotices(), 1u);
  handler.OnSigchainInboxDeviceApproved(inboxMainCtx(), 9, false);
  EXPECT_EQ(approvals(), 1u);
  user_.Pump();
  EXPECT_THAT(user_.HostLines("OnSigchainInboxDeviceApproved"),
              ElementsAre("D + seqno=9", HasSubstr("- seqno=9")));
}

TEST_F(JxmailInboxNotificationsTest, NoticesOfTheServicesContextGoToTheEmailHost) {
  Handler& handler = registered();
  // Drops what sign-in left behind, so the scan of log lines further down sees just what these two
  // calls cause.
  user_.app.log().Clear();
  fromInboxThread([&] {
    handler.OnSigchainInboxNewPUK(inboxWorkerCtx(Context::JB_SERVICE), rotatedKeys());
    handler.OnSigchainInboxDeviceApproved(inboxWorkerCtx(Context::JB_SERVICE), 9, true);
  });
  EXPECT_EQ(approvals(), 0u);
  user_.Pump();
  EXPECT_EQ(approvals(), 1u);
  // This is the service's own host app, a different object from user_.app. It must hear nothing
  // even though the notices carried a JB_SERVICE context.
  EXPECT_EQ(user_.context.app.log().Count("NotifyDeviceApproved"), 0u);

  // The answer's log line went to the e-mail host too.
  std::vector<std::string> task_lines;
  for (auto const& line : user_.app.Logs()) {
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: a line that mentions the task further in gives npos and is left out.
    if (line.line.rfind("NotifyUserKeysTask", 0) == 0) task_lines.push_back(line.line);
  }
  EXPECT_THAT(task_lines,
              ElementsAre(HasSubstr("NotifyUserKeysTask email: " + kStoredAddress +
                                    "; is_result: true result: entity_id: " +
                                    EncodeForExternal(users_.EntityID(kAlice)) + "; seqno: 7")));
}

TEST_F(JxmailInboxNotificationsTest, AnEmptyKeyRecordGivesEmptyKeys) {
  // A default record has no entity id, keys, sequence number or address. It is still passed on as
  // a notice holding default values: an empty address, the encoded default id, 0 and no keys.
  registered().OnSigchainInboxNewPUK(inboxMainCtx(), client::UserKeysAtSeqno());
  auto const notice = user_.app.log().Last("NotifyUserKeys");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->ids[0], "");
  auto const& keys = notice->As<UserKeysAtSeqno>();
  EXPECT_EQ(keys.entity_id, EncodeForExternal(email_crypto::EntityID()));
  EXPECT_EQ(keys.seqno, 0u);
  EXPECT_THAT(keys.public_keys, IsEmpty());
}

TEST(JxmailInboxNotificationsBeforeSignInTest, AreIgnoredWithNothingLogged) {
  EmailTestUser::Options options;
  // Leaves the user neither initialised nor signed in, so the loop below controls how far the
  // object gets.
  options.ready = false;
  EmailTestUser user(options);
  testing::SimulatedEmailUsers users;
  users.AddUser(kAlice);
  client::UserKeysAtSeqno message;
  *message.mutable_entity_id() = users.EntityID(kAlice);
  message.set_email(kAlice);

  // The same user goes through both rounds: first as created, then after Init but still without
  // sign-in. The log is not cleared in between, so the zero counts of the second round cover the
  // first as well.
  for (bool const inited : {false, true}) {
    SCOPED_TRACE(inited);
    if (inited) user.Init();
    user.jxmail().OnSigchainInboxNewPUK(inboxMainCtx(), message);
    user.jxmail().OnSigchainInboxDeviceApproved(inboxMainCtx(), 3, false);
    user.Pump();
    EXPECT_EQ(user.app.log().Count("NotifyUserKeys"), 0u);
    EXPECT_EQ(user.app.log().Count("NotifyDeviceApproved"), 0u);
    EXPECT_EQ(user.context.app.log().Count("NotifyDeviceApproved"), 0u);
    EXPECT_THAT(user.HostLines("OnSigchainInboxNewPUK"), IsEmpty());
    EXPECT_THAT(user.HostLines("OnSigchainInboxDeviceApproved"), IsEmpty());
  }
  // Searches each raw line for the common start of both method names, which also catches a mention
  // logged under some other function's label.
  for (auto const& line : user.app.Logs()) {
    EXPECT_THAT(line.line, ::testing::Not(HasSubstr("OnSigchainInbox")));
  }
}

}  // namespace
}  // namespace jexobase::jxmail
