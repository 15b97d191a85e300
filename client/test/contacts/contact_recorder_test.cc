// The contact recorder over the real SQL contact store: which meetings
// become contact records, what the records hold, and how Shutdown carries on
// past a failing participant.

#include "contacts/contact_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "core/time_format.h"
#include "support/civil_steps.h"
#include "support/logged_messages.h"
#include "support/mock_raradiver_client.h"
#include "support/participant_builder.h"
#include "support/recording_contact_storage.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase::contacts {
namespace {

using testing::ContactDeviceWrite;
using testing::ContactRecordWrite;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoggedMessages;
using testing::MakeParticipantInfo;
using ::testing::NiceMock;
using testing::ParticipantBuilder;
using testing::RecordedCall;
using testing::RecordingContactStorage;
using ::testing::Return;
using testing::TestUserContext;
using namespace std::chrono_literals;

// The mock client reports this as the key server's cloud id. It differs from 0 so that a record
// filed under cloud 0 would be missed by the lookups here.
constexpr uint32_t kCloud = 2;
constexpr int64_t kSecond = 1000000000LL;

// Fills the hash with 32 copies of one letter, so tails made from different letters compare
// unequal and a test can tell which verification a record came from.
raradiver::v1::LinkHash Tail(char fill) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(std::string(32, fill));
  return hash;
}

// One device of a test user: its id and its signing key.
struct Device {
  JBDeviceID id;
  // Runs for each Device built from an id alone, so two devices get different key pairs. Copying a
  // Device keeps its key.
  DeviceKey key = DeviceKey::KeyGen();

  std::string KeyHex() const { return PublicKeyToHex(key.PublicSigningKey()); }
};

// The recorder writes through a RecordingContactStorage that wraps the SQL store, so a test can
// check both the attempted writes and the rows that resulted. The helpers read rows from the SQL
// store directly, which keeps their reads out of the call log.
class ContactRecorderTest : public ::testing::Test {
 protected:
  ContactRecorderTest() {
    // GoogleTest builds a new fixture for each test, so each one starts with an empty in-memory
    // database. Within a test the database outlives any single recorder.
    user_.gctx.setDB(nullptr, ":memory:");
    ON_CALL(*client_, GetCloudID()).WillByDefault(Return(static_cast<int32_t>(kCloud)));
    user_.gctx.setJBClient(client_);
    sql_ = std::make_unique<SQLContactStorage>(&user_.gctx);
    storage_ = std::make_unique<RecordingContactStorage>(sql_.get());
    recorder_ = NewRecorder();
  }

  // A further recorder stands for a further meeting: it knows no events, but shares the database
  // and the call log with the one before it.
  std::unique_ptr<ContactRecorder> NewRecorder() {
    return std::make_unique<ContactRecorder>(&user_.gctx, storage_.get(), self_.get_participant());
  }

  // A visible participant of `uid` on `device`, with the device's key.
  static ParticipantInfoUser Participant(const std::string& uid, uint64_t unique_id,
                                         const Device& device) {
    return ParticipantBuilder(uid)
        .UniqueID(unique_id)
        .DeviceID(device.id)
        .DeviceKeyHex(device.KeyHex())
        .Build();
  }

  // An update lists changes, not the whole room. A participant who joined earlier stays present
  // when a later update leaves them out, which lets tests join people one by one.
  void Join(const std::vector<ParticipantInfoUser>& keyed) {
    recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo(keyed));
  }
  void Leave(const ParticipantInfoUser& participant) {
    recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo({}, {participant}));
  }
  // User tail `fill`, account tail `fill` + 1.
  void Verify(const ParticipantInfoUser& participant, char fill = 'u') {
    // The sum is an int, hence the cast back to char. With 'a' the user tail is all 'a' and the
    // account tail all 'b'.
    recorder_->SetVerifiedTails(ctx(), participant, Tail(fill), Tail(static_cast<char>(fill + 1)));
  }
  // The join has to come first: tails for a participant with no event yet are dropped, and the
  // event would then stay unverified and unwritten.
  void JoinVerified(const ParticipantInfoUser& participant, char fill = 'u') {
    Join({participant});
    Verify(participant, fill);
  }

  // Empty when the user has no record under kCloud, which is how tests see that a participant was
  // not made a contact.
  std::optional<raradiver::v1::ContactUserRecord> UserRecord(const std::string& uid) {
    return sql_->GetContactUserRecord(ctx(), UserID(uid), kCloud);
  }
  std::vector<raradiver::v1::ContactDeviceRecord> DeviceRecords(const std::string& uid) {
    return sql_->GetContactDeviceRecordsForUser(ctx(), UserID(uid), kCloud);
  }
  // The first id of each recorded call of `op`.
  std::vector<std::string> WrittenIDs(const std::string& op) const {
    std::vector<std::string> ids;
    for (const auto& call : storage_->calls.Calls(op)) ids.push_back(call.ids.at(0));
    return ids;
  }
  // Each recorded write as its operation and its last id.
  std::vector<std::string> WrittenOps() const {
    std::vector<std::string> ops;
    for (const auto& call : storage_->calls.All()) ops.push_back(call.op + " " + call.ids.back());
    return ops;
  }
  std::vector<std::string> Logged(const std::string& function) const {
    return LoggedMessages(user_.logger, "ContactRecorder", function);
  }

  const std::shared_ptr<Context>& ctx() { return user_.ctx; }
  // Civil time, the kind the records store. StepCivilTime can shift it without any time having
  // been spent, so a difference of two readings is not always the length of a stay.
  int64_t Now() const { return user_.clock.UTCnow(); }
  void Advance(std::chrono::nanoseconds d) { user_.clock.Advance(d); }

  // Declared first because the stores and the recorder hold pointers into it. Members are
  // destroyed in reverse order, so the recorder goes first, then the wrapper, then the SQL store,
  // then this context.
  TestUserContext user_{"me"};
  std::shared_ptr<NiceMock<testing::MockRaradiverClient>> client_ =
      std::make_shared<NiceMock<testing::MockRaradiverClient>>();
  std::unique_ptr<SQLContactStorage> sql_;
  std::unique_ptr<RecordingContactStorage> storage_;
  // Carries the same user id as user_, so the recorder takes it for the local user and ignores its
  // join.
  const ParticipantInfoUser self_ = ParticipantBuilder("me").HardwareID("hw-me").Build();
  std::unique_ptr<ContactRecorder> recorder_;
  // Several test users share these devices. That does not mix up their records, since device
  // records are looked up by user as well.
  const Device phone_{JBDeviceID("phone-device-0001")};
  const Device laptop_{JBDeviceID("laptop-device-001")};
};

TEST_F(ContactRecorderTest, WritesAVerifiedParticipantMetLongEnough) {
  const auto alice = Participant("alice", 1, phone_);
  // Read before the clock moves. Both ctime and mtime must equal this join time, not the time of
  // Shutdown an hour later.
  const int64_t joined = Now();
  JoinVerified(alice, 'a');
  Advance(1h);
  recorder_->Shutdown(ctx());

  const auto user = UserRecord("alice");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->meeting_count(), 1u);
  EXPECT_EQ(user->ctime().time(), joined);
  EXPECT_EQ(user->mtime().time(), joined);
  EXPECT_EQ(user->user_chain_tail().hash(), Tail('a').hash());
  EXPECT_EQ(user->account_chain_tail().hash(), Tail('b').hash());

  const auto devices = DeviceRecords("alice");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id().device_id(), phone_.id);
  // The participant carries the key as hex, but the record must hold the raw key bytes, so the
  // comparison uses the key itself and not KeyHex().
  const auto key = phone_.key.PublicSigningKey();
  EXPECT_EQ(devices[0].device_key().key(), std::string(key.begin(), key.end()));
  // A device met in a meeting is not yet confirmed against the chain.
  EXPECT_EQ(devices[0].mtime().time(), 0);

  // Under the key server's cloud id only.
  EXPECT_FALSE(sql_->GetContactUserRecord(ctx(), UserID("alice"), 0).has_value());
}

TEST_F(ContactRecorderTest, LogsTheStepsOfAnUpdateInsideItsScope) {
  const auto alice = Participant("alice", 1, phone_);
  const auto bob = Participant("bob", 2, laptop_);
  Join({alice, bob});
  // self_ never joined, so its leave finds no event. That is logged and passed over, and bob's
  // kick in the same update is still handled.
  recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo({}, {alice, self_}, {bob}));

  EXPECT_THAT(Logged("RecordParticipantInfo"),
              ElementsAre("+ keyed:2 left:0 kicked:0", "- keyed:2 left:0 kicked:0",
                          "+ keyed:0 left:2 kicked:1", "- keyed:0 left:2 kicked:1"));
  // Joins are handled in the order of the update's list, and these lines come from a helper with
  // its own name in the log, so they are checked apart from the enclosing "+" and "-" lines.
  EXPECT_THAT(Logged("record_join_locked"), ElementsAre("recording join: " + alice.printf_short(),
                                                        "recording join: " + bob.printf_short()));
  EXPECT_THAT(Logged("record_leave_locked"), ElementsAre("recording leave: " + alice.printf_short(),
                                                         "leaving user " + self_.printf_short() +
                                                             " not found in ContactRecorder"));
  EXPECT_THAT(Logged("record_kick_locked"), ElementsAre("recording kick: " + bob.printf_short()));
}

TEST_F(ContactRecorderTest, AnUpdateOfMaxParticipantsIsRecorded) {
  const auto alice = Participant("alice", 1, phone_);
  // The last argument is the total the update claims, which is what the limit is checked against,
  // though just one participant is listed. 25 is the highest total accepted; the next test shows
  // 26 refused.
  recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo({alice}, {}, {}, 25));
  Verify(alice);
  // Exactly the shortest stay that counts, so the event is written if and only if the update was
  // accepted.
  Advance(10min);
  recorder_->Shutdown(ctx());

  EXPECT_THAT(WrittenIDs("CreateContactUserRecord"), ElementsAre("alice"));
}

TEST_F(ContactRecorderTest, AnOversizedUpdateRecordsNothingAndClosesEveryEvent) {
  const auto alice = Participant("alice", 1, phone_);
  const auto bob = Participant("bob", 2, laptop_);
  const int64_t joined = Now();
  JoinVerified(alice);
  // Leaves at the instant of joining, a stay of zero. The oversized update five minutes later
  // moves the end of this stay although alice has already left.
  Leave(alice);
  Advance(5min);
  // Closes alice again, at the later time; bob gets no event.
  recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo({bob}, {}, {}, 26));
  // The end time the log must show for alice. It makes her stay five minutes, still under the ten
  // needed, and the hour that follows does not lengthen it.
  const int64_t closed = Now();
  // Bob has no event to attach tails to, so this changes nothing. Shutdown therefore counts one
  // event, alice's.
  Verify(bob);
  Advance(1h);
  recorder_->Shutdown(ctx());

  EXPECT_THAT(storage_->calls.All(), IsEmpty());
  EXPECT_THAT(Logged("RecordParticipantInfo"),
              ::testing::Contains("skipping new records and closing old ones. total keyed (26) "
                                  "exceeds max participants"));
  EXPECT_THAT(Logged("Shutdown"),
              ElementsAre("+ 1 events",
                          "skipping event for: " + alice.printf_short() +
                              " min overlap not met ctime: " + fmtTimeMs(joined) +
                              " etime: " + fmtTimeMs(closed),
                          "- 1 events"));
}

TEST_F(ContactRecorderTest, WritesOnlyEventsOfTenMinutesWithVerifiedChains) {
  struct Case {
    std::string uid;
    std::chrono::seconds stay;
    bool leaves;  // else still present at Shutdown, which ends its stay
    bool verified;
    bool written;
  };
  // The pairs stand on either side of the limit: 599 seconds is one short and 600 is enough. The
  // last case shows that no length of stay makes up for missing tails.
  const std::vector<Case> cases = {
      {"left-after-599s", 599s, true, true, false},
      {"left-after-600s", 600s, true, true, true},
      {"present-for-599s", 599s, false, true, false},
      {"present-for-600s", 600s, false, true, true},
      {"unverified-for-an-hour", 3600s, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    storage_->calls.Clear();
    // A recorder whose recording is written does not write again, so each case needs its own.
    // Attendance number 1 can be reused because the new recorder has no events.
    recorder_ = NewRecorder();
    const auto participant = Participant(c.uid, 1, phone_);
    Join({participant});
    if (c.verified) Verify(participant);
    Advance(c.stay);
    // The extra hour after leaving checks that the stay ends at the leave. Measured up to
    // Shutdown, the 599-second case would come to 4199 seconds and be written.
    if (c.leaves) {
      Leave(participant);
      Advance(1h);
    }
    recorder_->Shutdown(ctx());
    EXPECT_EQ(UserRecord(c.uid).has_value(), c.written);
    // The row alone would not show a repeated write, so the number of attempts is checked too. The
    // log was cleared at the top of the loop, so it counts this case alone.
    EXPECT_EQ(storage_->calls.Count("CreateContactUserRecord"), c.written ? 1u : 0u);
  }
}

// A time server's correction during a stay moves neither its length nor
// whether it is long enough: a passer-by is not made a contact by a step
// forward, nor a long stay dropped by a step back, whether the participant
// left or was still there at Shutdown. The records keep the civil times.
class ContactRecorderCivilStepTest : public ContactRecorderTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(ContactRecorderCivilStepTest, AStepOfTheCivilClockMovesNoStaysLength) {
  struct Case {
    std::string uid;
    std::chrono::seconds stay;
    bool leaves;
    bool written;
  };
  // The user ids differ, so a row left in the shared database by one case cannot satisfy the
  // lookup of another.
  const std::vector<Case> cases = {
      {"left-after-10s", 10s, true, false},
      {"present-for-10s", 10s, false, false},
      {"left-after-20min", 20min, true, true},
      {"present-for-20min", 20min, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    recorder_ = NewRecorder();
    const auto participant = Participant(c.uid, 1, phone_);
    const int64_t joined = Now();
    JoinVerified(participant);
    Advance(c.stay / 2);
    // The step falls in the middle of the stay. Were the length taken as civil end minus civil
    // start, a step of one hour forward would turn 10 seconds into 3610 and pass the limit, and
    // one hour back would make 20 minutes negative.
    user_.clock.StepCivilTime(std::chrono::hours(GetParam()));
    // Takes the remainder instead of a second half, so both parts add up to the full stay even if
    // halving rounds down.
    Advance(c.stay - c.stay / 2);
    if (c.leaves) {
      Leave(participant);
      Advance(1h);
    }
    recorder_->Shutdown(ctx());
    ASSERT_EQ(UserRecord(c.uid).has_value(), c.written);
    if (c.written) {
      // The join came before the step, so the stored first contact time is the civil time as it
      // read then, with no correction applied.
      EXPECT_EQ(UserRecord(c.uid)->ctime().time(), joined);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackOrForward, ContactRecorderCivilStepTest, testing::CivilSteps(),
                         testing::CivilStepName);

TEST_F(ContactRecorderTest, NeverRecordsSelfOrAnInvisibleParticipant) {
  const auto hidden = ParticipantBuilder("hidden")
                          .UniqueID(2)
                          .DeviceID(laptop_.id)
                          .DeviceKeyHex(laptop_.KeyHex())
                          .Visible(false)
                          .Build();
  // Both would otherwise qualify: the hour below is long enough and tails are offered for both.
  // The join itself must turn them away.
  Join({self_, hidden});
  // With no event for self_ or hidden, setting tails has no effect; it must not create an event.
  Verify(self_);
  Verify(hidden);
  Advance(1h);
  recorder_->Shutdown(ctx());

  EXPECT_THAT(storage_->calls.All(), IsEmpty());
  EXPECT_THAT(Logged("record_join_locked"),
              ElementsAre("ignoring contact event for self",
                          "ignoring contact event non-visible user: " + hidden.printf_short()));
}

TEST_F(ContactRecorderTest, AnUnverifiedRejoinStartsANewStay) {
  const auto alice = Participant("alice", 1, phone_);
  Join({alice});
  Advance(1min);
  Leave(alice);
  Advance(30min);
  const int64_t rejoined = Now();
  // Same attendance number as before. As the first stay has no tails, this join replaces its start
  // and clears its end.
  Join({alice});
  Verify(alice);
  // Exactly the minimum counted from the rejoin, so the record shows that the new stay is open
  // until Shutdown and is measured from its own start.
  Advance(10min);
  recorder_->Shutdown(ctx());

  // Had the first leave time stayed, the stay would end before it began.
  const auto user = UserRecord("alice");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->ctime().time(), rejoined);
}

TEST_F(ContactRecorderTest, AVerifiedRejoinKeepsTheFirstStay) {
  const auto alice = Participant("alice", 1, phone_);
  const int64_t joined = Now();
  JoinVerified(alice);
  Advance(1min);
  Leave(alice);
  // The end that must survive. The rejoin 30 minutes later is logged as a duplicate and does not
  // reopen the event, so the hour after it adds nothing to the one-minute stay.
  const int64_t left = Now();
  Advance(30min);
  Join({alice});
  Advance(1h);
  recorder_->Shutdown(ctx());

  EXPECT_THAT(Logged("record_join_locked"), ElementsAre("recording join: " + alice.printf_short(),
                                                        "duplicate join " + alice.printf_short()));
  // The one-minute stay stands, and is too short.
  EXPECT_THAT(Logged("Shutdown"),
              ::testing::Contains("skipping event for: " + alice.printf_short() +
                                  " min overlap not met ctime: " + fmtTimeMs(joined) +
                                  " etime: " + fmtTimeMs(left)));
  EXPECT_FALSE(UserRecord("alice").has_value());
}

TEST_F(ContactRecorderTest, ForgetsKickedAndRemovedParticipantsAndEarlyTails) {
  const auto kicked = Participant("kicked", 1, phone_);
  const auto removed = Participant("removed", 2, phone_);
  const auto early = Participant("early", 3, phone_);
  Verify(early);  // before its join: lost
  Join({kicked, removed, early});
  Verify(kicked);
  Verify(removed);
  // A kick drops the event, unlike a leave, which ends the stay but keeps it for Shutdown.
  // RemoveFromRecording drops it as well.
  recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo({}, {}, {kicked}));
  recorder_->RemoveFromRecording(ctx(), removed);
  Advance(1h);
  recorder_->Shutdown(ctx());

  EXPECT_THAT(storage_->calls.All(), IsEmpty());
  // Three joined and two were dropped, which leaves early's event. It is long enough but has no
  // tails, so nothing is written for it.
  EXPECT_EQ(Logged("Shutdown").front(), "+ 1 events");
}

TEST_F(ContactRecorderTest, OneUserRecordFromTheNewestEventAndOneRecordPerDevice) {
  // Alice on her phone, then her laptop, then her phone again under a new
  // attendance number.
  const auto on_phone = Participant("alice", 1, phone_);
  // A new attendance number makes a separate event even for the same user, so alice ends up with
  // three events over two devices.
  const auto on_laptop = Participant("alice", 2, laptop_);
  const auto on_phone_again = Participant("alice", 3, phone_);
  JoinVerified(on_phone, 'a');
  Advance(1min);
  JoinVerified(on_laptop, 'c');
  Advance(1min);
  // Two minutes after the first join. The user record takes its time and its tails from this third
  // event, hence 'e' and 'f' below.
  const int64_t newest = Now();
  JoinVerified(on_phone_again, 'e');
  Advance(1h);
  recorder_->Shutdown(ctx());

  const auto writes = storage_->calls.Calls("CreateContactUserRecord");
  ASSERT_EQ(writes.size(), 1u);
  const auto& write = writes[0].As<ContactRecordWrite>();
  EXPECT_EQ(write.time, newest);
  EXPECT_TRUE(write.meeting);
  EXPECT_EQ(write.cloud_id, kCloud);

  const auto user = UserRecord("alice");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->meeting_count(), 1u);
  EXPECT_EQ(user->user_chain_tail().hash(), Tail('e').hash());
  EXPECT_EQ(user->account_chain_tail().hash(), Tail('f').hash());

  // Device records come back in no order the test relies on, so they are compared as a map from
  // device id to mtime. Both times are 0 because meeting a device does not confirm it.
  std::map<std::string, int64_t> device_times;
  for (const auto& device : DeviceRecords("alice")) {
    device_times[device.device_id().device_id()] = device.mtime().time();
  }
  EXPECT_EQ(device_times, (std::map<std::string, int64_t>{{phone_.id, 0}, {laptop_.id, 0}}));
  // The phone appears in two events but is written once. The map above could not show a second
  // write of the same device, so the attempts are counted.
  EXPECT_EQ(storage_->calls.Count("CreateContactDeviceRecord"), 2u);
}

TEST_F(ContactRecorderTest, ARecordingIsWrittenOnce) {
  const auto alice = Participant("alice", 1, phone_);
  const int64_t first_meeting = Now();
  JoinVerified(alice);
  Advance(1h);
  recorder_->Shutdown(ctx());
  // Clears the log of the first Shutdown, so anything found below was written by the second.
  storage_->calls.Clear();
  recorder_->Shutdown(ctx());

  EXPECT_THAT(storage_->calls.All(), IsEmpty());
  EXPECT_THAT(Logged("Shutdown"), ::testing::Contains("recording already written"));
  EXPECT_EQ(UserRecord("alice")->meeting_count(), 1u);

  // The next meeting counts once more and keeps the first contact time.
  recorder_ = NewRecorder();
  const int64_t second_meeting = Now();
  JoinVerified(alice);
  Advance(1h);
  recorder_->Shutdown(ctx());
  const auto user = UserRecord("alice");
  EXPECT_EQ(user->meeting_count(), 2u);
  EXPECT_EQ(user->ctime().time(), first_meeting);
  EXPECT_EQ(user->mtime().time(), second_meeting);
}

TEST_F(ContactRecorderTest, ABadDeviceKeySkipsOnlyItsParticipant) {
  // Newest first: carol's bad laptop event, then dave's, then carol's phone
  // event, which then gives her record.
  const auto carol_on_phone = Participant("carol", 1, phone_);
  const auto dave = Participant("dave", 2, phone_);
  // Built by hand because Participant() would supply a proper key. 'z' is not a hex digit, so the
  // key cannot be decoded.
  const auto carol_on_laptop = ParticipantBuilder("carol")
                                   .UniqueID(3)
                                   .DeviceID(laptop_.id)
                                   .DeviceKeyHex(std::string(68, 'z'))
                                   .Build();
  const int64_t carol_joined = Now();
  JoinVerified(carol_on_phone);
  Advance(1min);
  JoinVerified(dave);
  Advance(1min);
  JoinVerified(carol_on_laptop);
  Advance(1h);

  // The error reaches the caller after the other events have been handled, so the checks below
  // still find dave and carol written.
  EXPECT_THROW(recorder_->Shutdown(ctx()), std::invalid_argument);

  // Carol's laptop event leaves no trace here: its key is refused before a user write is tried.
  // Dave comes first because his event is newer than carol's phone event.
  EXPECT_THAT(WrittenIDs("CreateContactUserRecord"), ElementsAre("dave", "carol"));
  ASSERT_TRUE(UserRecord("carol").has_value());
  EXPECT_EQ(UserRecord("carol")->ctime().time(), carol_joined);
  const auto carol_devices = DeviceRecords("carol");
  ASSERT_EQ(carol_devices.size(), 1u);
  EXPECT_EQ(carol_devices[0].device_id().device_id(), phone_.id);
  EXPECT_EQ(DeviceRecords("dave").size(), 1u);

  // The first line is the "+" line with the event count. The refused laptop event is the newest,
  // so its message comes directly after, and the size check keeps logged[1] in range.
  const auto logged = Logged("Shutdown");
  ASSERT_GE(logged.size(), 2u);
  EXPECT_THAT(logged[1], ::testing::StartsWith("unable to record contact for " +
                                               carol_on_laptop.printf_short() + " reason: "));
}

TEST_F(ContactRecorderTest, AFailingStoreWriteCostsOnlyItsOwnRecords) {
  // Newest first: erin on her laptop (her user write fails), frank on his
  // laptop (that device write fails) and phone, erin on her phone.
  const auto erin_on_phone = Participant("erin", 1, phone_);
  const auto frank_on_phone = Participant("frank", 2, phone_);
  const auto frank_on_laptop = Participant("frank", 3, laptop_);
  const auto erin_on_laptop = Participant("erin", 4, laptop_);
  JoinVerified(erin_on_phone);
  Advance(1min);
  JoinVerified(frank_on_phone);
  Advance(1min);
  JoinVerified(frank_on_laptop);
  Advance(1min);
  JoinVerified(erin_on_laptop);
  Advance(1h);
  // Runs for each store write with the operation and its ids: the user id first, then the device
  // id for a device write. Throwing here makes that write fail.
  storage_->on_write = [&](std::string_view op, const std::vector<std::string>& ids) {
    if (op == "CreateContactUserRecord" && ids[0] == "erin") throw std::runtime_error("user full");
    if (op == "CreateContactDeviceRecord" && ids[1] == laptop_.id && ids[0] == "frank") {
      throw std::runtime_error("device full");
    }
  };

  // The inner try checks the message and rethrows, so the outer macro can check the type. Of the
  // two failures the first, "user full", is the one thrown; "device full" appears in the log
  // alone.
  EXPECT_THROW(
      {
        try {
          recorder_->Shutdown(ctx());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "user full");
          throw;
        }
      },
      std::runtime_error);

  // Erin is tried once, and none of her devices without her record.
  const std::vector<std::string> ops = WrittenOps();
  EXPECT_THAT(ops, ElementsAre("CreateContactUserRecord erin", "CreateContactUserRecord frank",
                               "CreateContactDeviceRecord " + laptop_.id,
                               "CreateContactDeviceRecord " + phone_.id));
  EXPECT_FALSE(UserRecord("erin").has_value());
  ASSERT_TRUE(UserRecord("frank").has_value());
  const auto frank_devices = DeviceRecords("frank");
  ASSERT_EQ(frank_devices.size(), 1u);
  EXPECT_EQ(frank_devices[0].device_id().device_id(), phone_.id);

  // Four events give two failure lines. Erin's phone event is passed over without a line of its
  // own.
  EXPECT_THAT(
      Logged("Shutdown"),
      ElementsAre(
          "+ 4 events",
          "unable to record contact for " + erin_on_laptop.printf_short() + " reason: user full",
          "unable to record contact for " + frank_on_laptop.printf_short() + " reason: device full",
          "- 4 events"));
}

TEST_F(ContactRecorderTest, ALaterShutdownWritesWhatFailedAndCountsTheMeetingOnce) {
  // Grace's user write and hal's laptop write fail once, as a locked
  // database does; ivan is written the first time.
  const auto grace = Participant("grace", 1, phone_);
  const auto hal_on_phone = Participant("hal", 2, phone_);
  const auto hal_on_laptop = Participant("hal", 3, laptop_);
  const auto ivan = Participant("ivan", 4, phone_);
  // All four join at the same instant, so no event is the newest and the later check of the writes
  // ignores their order.
  JoinVerified(grace);
  JoinVerified(hal_on_phone);
  JoinVerified(hal_on_laptop);
  JoinVerified(ivan);
  Advance(1h);
  // Captured by reference in the hook, so setting it to false below lets writes through without
  // replacing the hook.
  bool locked = true;
  storage_->on_write = [&](std::string_view op, const std::vector<std::string>& ids) {
    if (!locked) return;
    if (op == "CreateContactUserRecord" && ids[0] == "grace") {
      throw std::runtime_error("database is locked");
    }
    if (op == "CreateContactDeviceRecord" && ids[0] == "hal" && ids[1] == laptop_.id) {
      throw std::runtime_error("database is locked");
    }
  };
  // A Shutdown that fails in part does not mark the recording as written, so it can be called
  // again. Hal's user record and phone are stored by now, his laptop is not.
  EXPECT_THROW(recorder_->Shutdown(ctx()), std::runtime_error);
  EXPECT_FALSE(UserRecord("grace").has_value());
  ASSERT_EQ(DeviceRecords("hal").size(), 1u);

  locked = false;
  storage_->calls.Clear();
  recorder_->Shutdown(ctx());

  const std::vector<std::string> ops = WrittenOps();
  // Just what was missing: grace's user record and phone, and hal's laptop. Writing hal's or
  // ivan's user record again would raise their meeting count to 2.
  EXPECT_THAT(ops, ::testing::UnorderedElementsAre("CreateContactUserRecord grace",
                                                   "CreateContactDeviceRecord " + phone_.id,
                                                   "CreateContactDeviceRecord " + laptop_.id));
  for (const std::string uid : {"grace", "hal", "ivan"}) {
    ASSERT_TRUE(UserRecord(uid).has_value()) << uid;
    EXPECT_EQ(UserRecord(uid)->meeting_count(), 1u) << uid;
  }
  EXPECT_EQ(DeviceRecords("hal").size(), 2u);
  EXPECT_EQ(DeviceRecords("grace").size(), 1u);

  storage_->calls.Clear();
  // With nothing left to write, a third call makes no store calls at all.
  recorder_->Shutdown(ctx());
  EXPECT_THAT(storage_->calls.All(), IsEmpty());
}

// Meeting updates, verifications and removals arrive from several threads
// while the meeting runs; the recorder serialises them.
using ContactRecorderThreadsTest = ContactRecorderTest;

TEST_F(ContactRecorderThreadsTest, UpdatesFromSeveralThreadsAreAllRecorded) {
  constexpr int kThreads = 4;
  // Filled before the first thread starts and only read afterwards, so the threads can share it
  // without a lock.
  std::vector<Device> devices;
  for (int i = 0; i < kThreads; ++i) {
    devices.push_back(Device{JBDeviceID("device-" + std::to_string(i) + "-0000000")});
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      // The threads all use attendance numbers 1 and 2, so events of different users must be kept
      // apart by more than that number.
      const auto participant = Participant("user-" + std::to_string(i), 1, devices[i]);
      const auto passer_by = Participant("passer-" + std::to_string(i), 2, devices[i]);
      // The first round creates and verifies the user's event; later rounds repeat the join as a
      // duplicate, while the passer-by is added and removed each time.
      for (int round = 0; round < 20; ++round) {
        recorder_->RecordParticipantInfo(ctx(), MakeParticipantInfo({participant, passer_by}));
        recorder_->SetVerifiedTails(ctx(), participant, Tail('u'), Tail('a'));
        recorder_->RemoveFromRecording(ctx(), passer_by);
      }
    });
  }
  // The clock moves after all threads have finished, so each user joined at the same test time and
  // has stayed a full hour at Shutdown.
  for (auto& thread : threads) thread.join();
  Advance(1h);
  recorder_->Shutdown(ctx());

  for (int i = 0; i < kThreads; ++i) {
    const std::string uid = "user-" + std::to_string(i);
    ASSERT_TRUE(UserRecord(uid).has_value()) << uid;
    EXPECT_EQ(UserRecord(uid)->meeting_count(), 1u);
    EXPECT_EQ(DeviceRecords(uid).size(), 1u);
    EXPECT_FALSE(UserRecord("passer-" + std::to_string(i)).has_value());
  }
}

}  // namespace
}  // namespace jexobase::contacts
