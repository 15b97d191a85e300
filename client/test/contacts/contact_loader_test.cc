// The contact loader over the real contact store: every status reached by its
// decision path, with its times and log lines, against chains served by the
// fake key server or failures of a stub user loader.

#include "contacts/contact_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "core/cannot_load_user_exception.h"
#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "sigchain/user.h"
#include "support/fake_key_server.h"
#include "support/forged_puk.h"
#include "support/forged_user_chain.h"
#include "support/internal_error_matchers.h"
#include "support/key_server_test_env.h"
#include "support/logged_messages.h"
#include "support/participant_builder.h"
#include "support/served_chain_user_loader.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"

namespace jexobase::testing {
namespace {

using contacts::ContactLoader;
using contacts::LoadContactHistoryArg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::ThrowsInternalError;
using Status = ContactHistoryStatus;
using History = std::tuple<Status, int64_t, int64_t, uint32_t>;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kWindowHours = 24;
constexpr int64_t kNow = 1'800'000'000 * kSecond;
// When the user was first met.
constexpr int64_t kMet = kNow - 240 * kHour;

History Fields(const ParticipantContactHistory& h) {
  return {h.history_status, h.ctime, h.mtime, h.meeting_count};
}
History Undecided(Status status) { return {status, 0, 0, 0}; }

std::string KeyHex(const ForgeDevice& device) {
  return hexEncodeUnchecked(device.signing.kid.key_bytes());
}
jexobox::signing::PublicKey Key(const ForgeDevice& device) {
  jexobox::signing::PublicKey key{};
  const std::string& bytes = device.signing.kid.key_bytes();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

class ContactLoaderTest : public ::testing::Test {
 protected:
  ContactLoaderTest() {
    tc_.OpenDatabaseInMemory();
    store_ = std::make_unique<contacts::SQLContactStorage>(&tc_.gctx);
    loader_ = std::make_unique<ContactLoader>(&tc_.gctx, store_.get(), kWindowHours);
    tc_.InstallRecordingInbox();
    tc_.clock.Set(kNow);
    tc_.gctx.setUserLoader(std::make_unique<ServedChainUserLoader>(&tc_.gctx));
    bob_links_.push_back(bob_.Append(bob_.Root(laptop_, ForgePuk(1).advert)));
    server_.StoreChains().PutChain(ChainType::USER, "bob", bob_links_);
  }

  // Bob's chain gets his phone after what was served so far.
  void AddBobPhone() {
    server_.StoreChains().AppendLink(
        ChainType::USER, "bob", bob_.Append(bob_.DeviceAdd(phone_, ForgePuk(2).advert, "phone")));
  }

  // Records a meeting with bob at `time`, with his chain's tails as served now.
  void RecordBob(int64_t time = kMet) {
    const auto user = tc_.gctx.GetUserLoader()->LoadUser(ctx_, LoadUserArg(UserID("bob")));
    store().CreateContactUserRecord(ctx_, UserID("bob"), cloud_id_, time, user->GetFPTails(), true);
  }
  void ConfirmDevice(const ForgeDevice& device, int64_t time, const std::string& uid = "bob") {
    store().UpdateContactDeviceRecord(ctx_, UserID(uid), cloud_id_, JBDeviceID(device.id),
                                      Key(device), time);
  }
  std::optional<raradiver::v1::ContactDeviceRecord> DeviceRecord(const ForgeDevice& device,
                                                                 const std::string& uid = "bob") {
    return store().GetContactDeviceRecord(ctx_, UserID(uid), cloud_id_, JBDeviceID(device.id));
  }

  StubUserLoader& UseStubLoader() {
    auto stub = std::make_unique<StubUserLoader>();
    StubUserLoader& kept = *stub;
    tc_.gctx.setUserLoader(std::move(stub));
    return kept;
  }

  static ParticipantInfoUser Claiming(const ForgeDevice& device, const std::string& uid = "bob") {
    return ParticipantBuilder(uid)
        .DeviceID(JBDeviceID(device.id))
        .DeviceKeyHex(KeyHex(device))
        .Build();
  }

  History Load(const ParticipantInfoUser& participant) {
    return Load(participant, LoadContactHistoryArg(participant));
  }
  History Load(const ParticipantInfoUser& participant, const LoadContactHistoryArg& arg) {
    return Fields(loader_->LoadAndVerifyContact(ctx_, participant, arg));
  }

  // The loader's lines since the last call, after their level letters, the
  // scope's own lines left out.
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    const std::vector<std::string> all =
        LoggedLevelsAndMessages(tc_.logger, "ContactLoader", "LoadAndVerifyContact");
    for (size_t i = seen_lines_; i < all.size(); ++i) {
      if (all[i].rfind("D + ", 0) != 0 && all[i].rfind("D - ", 0) != 0) lines.push_back(all[i]);
    }
    seen_lines_ = all.size();
    return lines;
  }

  contacts::SQLContactStorage& store() { return *store_; }

  TestUserContext tc_{"alice"};
  FakeKeyServer server_;
  KeyServerTestEnv env_{tc_, server_, DeviceKey::KeyGen()};
  // Carries the device key that the key server asks for.
  const std::shared_ptr<Context> ctx_ = env_.WorkerCtx();
  const uint32_t cloud_id_ = static_cast<uint32_t>(tc_.gctx.GetJBClient()->GetCloudID());
  std::unique_ptr<contacts::SQLContactStorage> store_;
  std::unique_ptr<ContactLoader> loader_;

  UserChainForger bob_{"bob"};
  ForgeDevice laptop_ = MakeForgeDevice(0x11);
  ForgeDevice phone_ = MakeForgeDevice(0x12);
  std::vector<ForgedLink> bob_links_;
  size_t seen_lines_ = 0;
};

TEST_F(ContactLoaderTest, CancelledContextIsPendingBeforeAnyCheck) {
  const StubUserLoader& loader = UseStubLoader();
  ctx_->Cancel();
  const ParticipantInfoUser nameless = ParticipantBuilder("bob").Build();
  EXPECT_EQ(Load(nameless), Undecided(Status::PENDING));
  EXPECT_THAT(LoggedMessages(tc_.logger, "ContactLoader", "LoadAndVerifyContact"), IsEmpty());
  EXPECT_THAT(loader.Loads(), IsEmpty());
}

TEST_F(ContactLoaderTest, MissingClaimsThrowBeforeAnyLogOrRead) {
  struct Case {
    ParticipantInfoUser participant;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ParticipantBuilder("bob").DeviceID(JBDeviceID(laptop_.id)).Build(),
       "LoadAndVerifyContact: can't load contact info about user: device_public_key_hex is empty"},
      {ParticipantBuilder("bob").DeviceKeyHex(KeyHex(laptop_)).Build(),
       "LoadAndVerifyContact: can't load contact info about user: jb_device_id is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LoadContactHistoryArg arg = LoadContactHistoryArg(c.participant).SetNoSigchain(true);
    EXPECT_THAT([&] { loader_->LoadAndVerifyContact(ctx_, c.participant, arg); },
                ThrowsInternalError<ClientException>(2, 113, c.text));
  }
  EXPECT_THAT(LoggedMessages(tc_.logger, "ContactLoader", "LoadAndVerifyContact"), IsEmpty());
}

TEST_F(ContactLoaderTest, FreshDeviceRecordOfAKnownUserIsAnsweredFromTheStore) {
  RecordBob();
  const int64_t confirmed = kNow - kWindowHours * kHour + kSecond;
  ConfirmDevice(laptop_, confirmed);
  const StubUserLoader& loader = UseStubLoader();

  const ParticipantInfoUser participant = Claiming(laptop_);
  EXPECT_EQ(Load(participant), History(Status::KNOWN_CONTACT_AND_DEVICE, kMet, kMet, 1));

  EXPECT_THAT(loader.Loads(), IsEmpty());
  EXPECT_EQ(DeviceRecord(laptop_)->mtime().time(), confirmed);
  const std::string scope =
      participant.printf_short() + ", arg: no_sigchain: false no_network: false";
  EXPECT_THAT(LoggedLevelsAndMessages(tc_.logger, "ContactLoader", "LoadAndVerifyContact"),
              ElementsAre("D + " + scope, "D valid dev_rec => known", "D - " + scope));
}

TEST_F(ContactLoaderTest, StaleDeviceRecordIsConfirmedAgainstTheChainAndRefreshed) {
  struct Case {
    const char* name;
    int64_t confirmed;
  };
  // The recorder writes the epoch; a record exactly as old as the window is
  // stale too.
  const std::vector<Case> cases = {{"recorded", 0}, {"window old", kNow - kWindowHours * kHour}};
  RecordBob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmDevice(laptop_, c.confirmed);
    EXPECT_EQ(Load(Claiming(laptop_)), History(Status::KNOWN_CONTACT_AND_DEVICE, kMet, kMet, 1));
    EXPECT_EQ(DeviceRecord(laptop_)->mtime().time(), kNow);
    EXPECT_THAT(NewLines(), ElementsAre("D loaded user; trusted = 1"));
  }
}

TEST_F(ContactLoaderTest, WithoutAUserRecordAnotherUserIsUnknownWithoutALoad) {
  ConfirmDevice(laptop_, kNow);
  const StubUserLoader& loader = UseStubLoader();
  EXPECT_EQ(Load(Claiming(laptop_)), Undecided(Status::UNKNOWN_CONTACT));
  EXPECT_THAT(loader.Loads(), IsEmpty());
  EXPECT_THAT(NewLines(), ElementsAre("D no user_rec => unknown"));
}

TEST_F(ContactLoaderTest, NoSigchainLeavesAStaleDeviceUndecided) {
  RecordBob();
  ConfirmDevice(laptop_, 0);
  const StubUserLoader& loader = UseStubLoader();
  const ParticipantInfoUser participant = Claiming(laptop_);
  EXPECT_EQ(Load(participant, LoadContactHistoryArg(participant).SetNoSigchain(true)),
            Undecided(Status::PENDING));
  EXPECT_THAT(loader.Loads(), IsEmpty());
  EXPECT_EQ(DeviceRecord(laptop_)->mtime().time(), 0);
}

TEST_F(ContactLoaderTest, DeviceMissingFromTheChainIsUnknownOnlyWhenFetchedFresh) {
  RecordBob();
  const ParticipantInfoUser participant = Claiming(phone_);
  struct Case {
    const char* name;
    LoadContactHistoryArg arg;
    Status status;
  };
  LoadContactHistoryArg cached(participant);
  cached.SetNoNetwork(true);
  const std::vector<Case> cases = {
      {"fetched", LoadContactHistoryArg(participant), Status::UNKNOWN_CONTACT},
      {"cached", cached, Status::PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(participant, c.arg), Undecided(c.status));
    EXPECT_THAT(NewLines(), ElementsAre("I user doesn't have an active device with id: " +
                                        JBDeviceID(phone_.id).ToHexString()));
  }
  EXPECT_FALSE(DeviceRecord(phone_));
}

TEST_F(ContactLoaderTest, StoredTailThatIsNotOnTheChainMakesTheUserUnknown) {
  RecordBob();
  const std::string stored_tail = bob_links_.back().link_hash;
  // Bob's chain is replaced by one of a new root.
  UserChainForger replaced("bob");
  server_.StoreChains().PutChain(ChainType::USER, "bob",
                                 {replaced.Append(replaced.Root(laptop_, ForgePuk(3).advert))});
  ConfirmDevice(laptop_, 0);

  EXPECT_EQ(Load(Claiming(laptop_)), Undecided(Status::UNKNOWN_CONTACT));
  EXPECT_THAT(NewLines(),
              ElementsAre("I stored tail " + stored_tail + "is not an ancestor, aborting"));
  EXPECT_EQ(DeviceRecord(laptop_)->mtime().time(), 0);
}

TEST_F(ContactLoaderTest, LoadFailuresBecomeResults) {
  RecordBob();
  struct Case {
    std::exception_ptr failure;
    Status status;
    std::string line;
  };
  const CannotLoadUserException not_cached("nothing cached for bob");
  const std::vector<Case> cases = {
      {std::make_exception_ptr(not_cached), Status::PENDING,
       std::string("I CannotLoadUserException (will retry): ") + not_cached.what()},
      {std::make_exception_ptr(std::runtime_error("bad link")), Status::UNKNOWN_CONTACT,
       "I unable to load user (no retry): bad link"},
  };
  StubUserLoader& loader = UseStubLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    loader.QueueFailure(c.failure);
    EXPECT_EQ(Load(Claiming(laptop_)), Undecided(c.status));
    EXPECT_THAT(NewLines(), ElementsAre(c.line));
  }
}

TEST_F(ContactLoaderTest, WithoutAUserLoaderTheUserIsUnknown) {
  RecordBob();
  tc_.gctx.setUserLoader(nullptr);
  EXPECT_EQ(Load(Claiming(laptop_)), Undecided(Status::UNKNOWN_CONTACT));
  const std::vector<std::string> lines = NewLines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("I unable to load user (no retry): ", 0), 0U);
}

TEST_F(ContactLoaderTest, DeviceAddedAfterTheStoredTailIsANewDevice) {
  RecordBob();
  AddBobPhone();
  EXPECT_EQ(Load(Claiming(phone_)), History(Status::KNOWN_CONTACT_NEW_DEVICE, kMet, kMet, 1));
  EXPECT_FALSE(DeviceRecord(phone_));
  EXPECT_THAT(NewLines(), ElementsAre("D loaded user; trusted = 0"));
}

TEST_F(ContactLoaderTest, DeviceMetBeforeUnderAnotherKeyIsTrustedWhenTheChainHoldsTheClaim) {
  RecordBob();
  AddBobPhone();
  store().UpdateContactDeviceRecord(ctx_, UserID("bob"), cloud_id_, JBDeviceID(phone_.id),
                                    Key(laptop_), kNow);
  EXPECT_EQ(Load(Claiming(phone_)), History(Status::KNOWN_CONTACT_AND_DEVICE, kMet, kMet, 1));
  EXPECT_EQ(DeviceRecord(phone_)->device_key().key(), phone_.signing.kid.key_bytes());
  EXPECT_THAT(NewLines(),
              ElementsAre("D found dev_rec for uid: bob device: " + hexEncodeUnchecked(phone_.id) +
                              " but device key doesn't match",
                          "D loaded user; trusted = 1"));
}

TEST_F(ContactLoaderTest, KeyTheChainDoesNotHoldMakesTheUserUnknown) {
  RecordBob();
  const ParticipantInfoUser participant = ParticipantBuilder("bob")
                                              .DeviceID(JBDeviceID(laptop_.id))
                                              .DeviceKeyHex(KeyHex(phone_))
                                              .Build();
  EXPECT_EQ(Load(participant), Undecided(Status::UNKNOWN_CONTACT));
  EXPECT_THAT(NewLines(),
              ElementsAre("I device key from sigchain doesn't match argument for device id: " +
                          JBDeviceID(laptop_.id).ToHexString()));
  EXPECT_FALSE(DeviceRecord(laptop_));
}

TEST_F(ContactLoaderTest, OwnParticipantIsCheckedAgainstTheTailItNames) {
  UserChainForger alice("alice");
  const ForgeDevice desktop = MakeForgeDevice(0x21);
  const ForgedLink root = alice.Append(alice.Root(desktop, ForgePuk(4).advert));
  server_.StoreChains().PutChain(ChainType::USER, "alice", {root});
  struct Case {
    const char* name;
    std::string named_tail;
    Status status;
  };
  const std::vector<Case> cases = {
      {"named tail unknown", std::string(32, '\x7f'), Status::KNOWN_CONTACT_NEW_DEVICE},
      {"named tail on the chain", root.link_hash, Status::KNOWN_CONTACT_AND_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityInfo info;
    info.info_1 = c.named_tail;
    const ParticipantInfoUser self = ParticipantBuilder("alice")
                                         .DeviceID(JBDeviceID(desktop.id))
                                         .DeviceKeyHex(KeyHex(desktop))
                                         .IdInfo(info)
                                         .Build();
    EXPECT_EQ(Load(self), Undecided(c.status));
    EXPECT_EQ(DeviceRecord(desktop, "alice").has_value(),
              c.status == Status::KNOWN_CONTACT_AND_DEVICE);
  }
}

// Bob was met; his stored record has since lost the tail it is checked
// by. The row is there, so he is no first meeting: the loader fails or
// leaves him undecided rather than answering him as never met, which would
// hide that his phone is new (and the laptop's fresh record with it).
TEST_F(ContactLoaderTest, AUserRecordWithoutItsTailIsNoFirstMeeting) {
  RecordBob();
  AddBobPhone();
  ConfirmDevice(laptop_, kNow);
  ASSERT_EQ(Load(Claiming(phone_)), History(Status::KNOWN_CONTACT_NEW_DEVICE, kMet, kMet, 1));
  for (const char* corruption : {"UPDATE user_contact_records SET user_chain_tail='';",
                                 "UPDATE user_contact_records SET user_chain_tail=NULL;"}) {
    // The statement text is the test's own; nothing outside goes into it.
    tc_.gctx.GetDBConn()->Exec(corruption);
    for (const ForgeDevice* device : {&phone_, &laptop_}) {
      SCOPED_TRACE(std::string(corruption) + " " + hexEncodeUnchecked(device->id));
      try {
        EXPECT_NE(std::get<0>(Load(Claiming(*device))), Status::UNKNOWN_CONTACT)
            << "a contact met before answered as never met";
      } catch (const std::exception&) {
        // Failing the load refuses too.
      }
    }
  }
}

// A device row as an older release or another writer leaves it (its time
// out of range) caches nothing the loader can use: the device is checked
// against the chain as if never confirmed, and the refresh that follows
// rewrites the row, so that the next load reads it again. Refusing each load
// instead leaves no write that could mend it.
TEST_F(ContactLoaderTest, AnUnreadableDeviceRecordIsCheckedAgainstTheChainAndRewritten) {
  RecordBob();
  for (const char* damage :
       {"mtime='2300-01-01 00:00:00'", "mtime=DATETIME(-1, 'unixepoch')", "mtime='not a time'"}) {
    SCOPED_TRACE(damage);
    ConfirmDevice(laptop_, kNow);
    // The statement text is the test's own; nothing outside goes into it.
    tc_.gctx.GetDBConn()->Exec(std::string("UPDATE device_contact_records SET ") + damage + ";");
    EXPECT_THROW(DeviceRecord(laptop_), db::Error);
    try {
      EXPECT_EQ(Load(Claiming(laptop_)), History(Status::KNOWN_CONTACT_AND_DEVICE, kMet, kMet, 1));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the load refused: " << e.what();
    }
    try {
      EXPECT_EQ(DeviceRecord(laptop_)->mtime().time(), kNow);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the row still cannot be read: " << e.what();
    }
  }
}

// An unreadable device row is no proof of an earlier meeting: a phone added
// after the stored tail, whose row another writer left out of range, is
// still a new device, and its row is left for the refresh that follows a
// review.
TEST_F(ContactLoaderTest, AnUnreadableDeviceRecordOfANewDeviceTrustsNothing) {
  RecordBob();
  AddBobPhone();
  ConfirmDevice(phone_, kNow);
  // The statement text is the test's own; nothing outside goes into it.
  tc_.gctx.GetDBConn()->Exec("UPDATE device_contact_records SET mtime='2300-01-01 00:00:00';");
  EXPECT_EQ(Load(Claiming(phone_)), History(Status::KNOWN_CONTACT_NEW_DEVICE, kMet, kMet, 1));
  EXPECT_THROW(DeviceRecord(phone_), db::Error);
}

TEST_F(ContactLoaderTest, FailingDeviceRecordWritePassesThrough) {
  RecordBob();
  // Reads of the table still work; writes to it fail.
  for (const char* write : {"INSERT", "UPDATE"}) {
    tc_.gctx.GetDBConn()->Exec(std::string("CREATE TRIGGER refuse_") + write + " BEFORE " + write +
                               " ON device_contact_records BEGIN SELECT RAISE(FAIL, 'refused'); "
                               "END;");
  }
  EXPECT_THROW(Load(Claiming(laptop_)), db::Error);
  // The device was confirmed, and the scope closed on the way out.
  const std::vector<std::string> lines =
      LoggedLevelsAndMessages(tc_.logger, "ContactLoader", "LoadAndVerifyContact");
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], "D loaded user; trusted = 1");
  EXPECT_EQ(lines.back().rfind("D - ", 0), 0U);
}

TEST(LoadContactHistoryArgTest, SettersChangeTheArgumentAndReturnACopy) {
  const ParticipantInfoUser participant = ParticipantBuilder("bob").Build();
  LoadContactHistoryArg first(participant);
  EXPECT_FALSE(first.NoSigchain());
  EXPECT_FALSE(first.GetLoadUserArg().NoNetwork());
  EXPECT_FALSE(first.GetLoadUserArg().StaleOK());
  EXPECT_EQ(first.GetLoadUserArg().Freshness(), 0);
  EXPECT_EQ(first.GetLoadUserArg().GetUID(), UserID("bob"));

  const LoadContactHistoryArg second = first.SetNoNetwork(true).SetNoSigchain(true);
  EXPECT_FALSE(first.NoSigchain());
  EXPECT_TRUE(second.NoSigchain());
  const LoadContactHistoryArg* const both[] = {&first, &second};
  for (const LoadContactHistoryArg* arg : both) {
    EXPECT_TRUE(arg->GetLoadUserArg().NoNetwork());
    EXPECT_TRUE(arg->GetLoadUserArg().StaleOK());
    EXPECT_EQ(arg->GetLoadUserArg().Freshness(), 172'800'000);
  }

  first.SetNoNetwork(false);
  EXPECT_FALSE(first.GetLoadUserArg().NoNetwork());
  EXPECT_FALSE(first.GetLoadUserArg().StaleOK());
  EXPECT_EQ(first.GetLoadUserArg().Freshness(), 0);
}

}  // namespace
}  // namespace jexobase::testing
