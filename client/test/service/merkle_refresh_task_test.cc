// The service user's periodic chain refresh: when it loads, when it rotates
// the device key, and the single-device backup-key reminder with its
// de-duplication record, over a user context with a real database, a
// loader that answers chosen chains and the manual clock.

#include "service/merkle_refresh_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/identity_announcement.pb.h"
#include "core/client_exception.h"
#include "core/hex.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/user.h"
#include "sigchain/user_sigchain_state.h"
#include "sigchain/user_state_fixture.h"
#include "support/logged_messages.h"
#include "support/manual_clock.h"
#include "support/service_handler_env.h"
#include "support/stub_device_key_poster.h"
#include "support/stub_user_loader.h"
#include "support/test_user_context.h"
#include "util/user_has_no_sigchain.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Nanoseconds in a day, the unit of the chain times below. The LL suffixes keep the product in 64
// bits, and even 730 * kDay, about 6.3e16, stays far inside std::int64_t.
constexpr std::int64_t kDay = 86'400LL * 1'000'000'000LL;
// The constructor sets this id as the context's own device. kOtherDevice appears on a chain only
// to stand beside it or in its place.
const std::string kThisDevice = "device-aaaaaaa01";
const std::string kOtherDevice = "device-bbbbbbb02";

// When a device of a test chain was added and its key last rotated, as
// times before the clock's now; no rotation when unset.
struct DeviceTimes {
  std::string id;
  std::int64_t added_ago;
  std::optional<std::int64_t> rotated_ago = std::nullopt;
  // False keeps the device on the chain but no longer active: it still adds to the total device
  // count, not to the active one.
  bool active = true;
};

// The context takes ownership of the stub loader and poster, while the fixture keeps raw pointers
// to steer them. A test queues a chain or failure, calls the task directly, then reads the effects
// from the log, the two device keys, the host's calls and the permanent store. The clock is never
// advanced here: ages are set by dating the chain back from now.
class MerkleRefreshTaskTest : public ::testing::Test {
 protected:
  MerkleRefreshTaskTest() {
    tc_.OpenDatabaseFile(dir_.str(), DeviceKey::KeyGen());
    tc_.gctx.setJBDeviceID(JBDeviceID(kThisDevice));
    auto loader = std::make_unique<StubUserLoader>();
    // Taken before the move, which leaves the unique_ptr empty. The pointer is good only while the
    // context keeps this loader.
    loader_ = loader.get();
    tc_.gctx.setUserLoader(std::move(loader));
    auto poster = std::make_unique<StubDeviceKeyPoster>();
    poster_ = poster.get();
    // Stands in for a rotation that succeeds. It changes the provider alone, so the new key has to
    // reach the run's context by other code, and Rotated() checks both.
    poster_->on_rotate = [this](const std::shared_ptr<Context>&, DeviceKeyProvider& provider) {
      provider.SetDeviceKey(std::make_unique<DeviceKey>(rotated_key_));
    };
    tc_.gctx.setDeviceKeyPoster(std::move(poster));
    // Context and provider start on the same key, so a key that changes in just one of them is not
    // taken for a rotation.
    tc_.ctx->SetDeviceKey(first_key_);
    task_.emplace(&tc_.gctx, &provider_);
  }

  // Builds a chain whose devices are numbered from 1 in the order given, then dates each entry
  // back from the clock. With now at T, {kThisDevice, 5 * kDay} gives an entry added at T - 5 days
  // and never rotated.
  std::shared_ptr<const User> UserWith(const std::vector<DeviceTimes>& devices) {
    std::vector<DeviceSpec> specs;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      specs.push_back({i + 1, devices[i].id, 1, devices[i].active});
    }
    client::UserChainState state = UserChain(specs);
    const std::int64_t now = tc_.clock.UTCnow();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // The key must be the number given to the spec above: operator[] on a protobuf map adds an
      // empty entry for an unknown key instead of failing.
      client::UserSigchainDeviceEntry& entry = (*state.mutable_devices())[i + 1];
      entry.mutable_added_at()->mutable_timestamp()->set_time(now - devices[i].added_ago);
      // Without a rotation the field stays unset, rather than zero, so the key's age has to be
      // counted from added_at.
      if (devices[i].rotated_ago) {
        entry.mutable_rotated_at()->mutable_timestamp()->set_time(now - *devices[i].rotated_ago);
      }
    }
    return std::make_shared<const User>(&tc_.gctx, std::make_unique<user_sigchain::State>(state));
  }

  // Runs the task on a chain of this device alone.
  void RunWithThisDevice(std::int64_t added_ago, std::optional<std::int64_t> rotated_ago = {}) {
    // Queued before the run, because Run gets its chain from the loader.
    loader_->QueueUser(UserWith({{kThisDevice, added_ago, rotated_ago}}));
    task_->Run(tc_.ctx);
  }

  // True only when the run's context and the provider both hold the rotated key; a half-done
  // switch reads as false.
  bool Rotated() const {
    return tc_.ctx->GetDeviceKey().PublicSigningKeyHex() == rotated_key_.PublicSigningKeyHex() &&
           provider_.GetDeviceKey().PublicSigningKeyHex() == rotated_key_.PublicSigningKeyHex();
  }

  // Messages without their level, from the whole life of the fixture: nothing clears the log
  // between runs, so a test that runs the task twice sees both runs' lines. "+ " and "- " mark
  // entry and exit.
  std::vector<std::string> Lines(const std::string& function) const {
    return LoggedMessages(tc_.logger, "MerkleRefreshTask", function);
  }

  // The reminders the host got so far.
  std::size_t Reminders() {
    // Runs what is queued for the main thread first, so that a reminder still waiting there is
    // counted. The count is a running total, not the number since the last call.
    tc_.manager.ExecuteQueue(Context::NewMainThreadContext(Context::JB_SERVICE), false);
    return tc_.app.log().Count("NotifyNeedBackupKey");
  }

  // Returns nullopt when there is no record, which keeps that case apart from a record that is
  // stored but empty.
  std::optional<std::string> StoredRecord() {
    std::vector<std::uint8_t> bytes;
    if (!localstorage::Permanent(&tc_.gctx).Get(
            tc_.ctx, needBackupKeyNotificationStorageKey(&tc_.gctx), &bytes)) {
      return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
  }

  TestUserContext tc_{"alice"};
  TempDir dir_;
  const DeviceKey first_key_ = DeviceKey::KeyGen();
  const DeviceKey rotated_key_ = DeviceKey::KeyGen();
  // Initialised from first_key_, so it must stay declared after it: members are built in
  // declaration order.
  DeviceKeyProvider provider_{first_key_};
  StubUserLoader* loader_ = nullptr;
  StubDeviceKeyPoster* poster_ = nullptr;
  // Optional so that it can be built at the end of the constructor, once the context is wired.
  // Declared last, it is also destroyed before the context and provider it points to.
  std::optional<MerkleRefreshTask> task_;
};

TEST_F(MerkleRefreshTaskTest, RunsEverySixHoursWithUpToAnHourOfJitter) {
  const background_task::BackgroundTaskSettings settings = task_->Settings();
  EXPECT_EQ(settings.name, "MerkleRefresh");
  // In seconds: 6 * 3600 = 21600, with 3600 more at most as jitter.
  EXPECT_EQ(settings.interval, 21600);
  EXPECT_EQ(settings.jitter, 3600);
}

TEST_F(MerkleRefreshTaskTest, LoadsTheOwnChainWithTheLatestStateForced) {
  // Ten days is far short of the rotation age, so the run is a plain load.
  RunWithThisDevice(10 * kDay);
  const std::vector<LoadUserArg> loads = loader_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].GetUID(), UserID("alice"));
  EXPECT_EQ(loads[0].Freshness(), 0);
  EXPECT_TRUE(loads[0].GetEscrowForceLatest());
  // The loaded user's debug text closes the run.
  EXPECT_THAT(Lines("Run"), ElementsAre("+ ", HasSubstr("Sigchain with seqno 1"), "- "));
}

struct RotationCase {
  std::string name;
  std::int64_t added_ago;
  std::optional<std::int64_t> rotated_ago;
  bool rotates;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class MerkleRefreshRotationTest : public MerkleRefreshTaskTest,
                                  public ::testing::WithParamInterface<RotationCase> {};

// The age is counted from the last rotation if there is one, else from the day the device was
// added, and the limit is inclusive. Each run logs two lines, the times it compared and then its
// decision, whether or not it rotates.
TEST_P(MerkleRefreshRotationTest, RotatesTheKeyOnceItIsAYearOld) {
  RunWithThisDevice(GetParam().added_ago, GetParam().rotated_ago);
  EXPECT_EQ(Rotated(), GetParam().rotates);
  const std::vector<std::string> lines = Lines("rotateDeviceKeyIfNeeded");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("device added at: .+ key added at: .+, now: .+, "
                                     "rotate_at: .+"));
  EXPECT_EQ(lines[1],
            GetParam().rotates ? "performing device rotation" : "aborting auto device rotate");
}

// One nanosecond decides: 365 * kDay - 1 keeps the key, 365 * kDay rotates it. In the last two
// rows the device is 730 days old, but only the rotation time counts: 10 days keeps the key, 365
// days and a nanosecond replaces it.
INSTANTIATE_TEST_SUITE_P(
    KeyAges, MerkleRefreshRotationTest,
    ::testing::Values(
        RotationCase{"Added364DaysAgo", 364 * kDay, std::nullopt, false},
        RotationCase{"AddedOneNanosecondShortOf365DaysAgo", 365 * kDay - 1, std::nullopt, false},
        RotationCase{"Added365DaysAgo", 365 * kDay, std::nullopt, true},
        RotationCase{"Added365DaysAndOneNanosecondAgo", 365 * kDay + 1, std::nullopt, true},
        RotationCase{"AddedTwoYearsAgoRotated10DaysAgo", 730 * kDay, 10 * kDay, false},
        RotationCase{"AddedTwoYearsAgoRotated365DaysAndOneNanosecondAgo", 730 * kDay,
                     365 * kDay + 1, true}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

TEST_F(MerkleRefreshTaskTest, AFailedRotationIsLoggedAndThrownOn) {
  // Throws before the provider gets a key, so both holders must still have the first one
  // afterwards.
  poster_->on_rotate = [](const std::shared_ptr<Context>&, DeviceKeyProvider&) {
    throw ClientException(1, "RotateDeviceKey: refused", EXT_CODE_NONE);
  };
  loader_->QueueUser(UserWith({{kThisDevice, 400 * kDay}}));
  EXPECT_THROW(task_->Run(tc_.ctx), ClientException);
  EXPECT_FALSE(Rotated());
  EXPECT_THAT(LoggedLevelsAndMessages(tc_.logger, "MerkleRefreshTask", "rotateDeviceKeyIfNeeded"),
              Contains("I unable to rotate device key: <error code:1>: internal error during "
                       "rotateDeviceKeyIfNeeded: RotateDeviceKey: refused"));
}

// The other device's key is 400 days old, yet without an entry for this device the run throws
// instead of rotating. The second run shows a loader's failure passing out of Run with its type
// intact.
TEST_F(MerkleRefreshTaskTest, AMissingDeviceEntryOrLoadFailureLeavesTheRun) {
  loader_->QueueUser(UserWith({{kOtherDevice, 400 * kDay}}));
  EXPECT_ANY_THROW(task_->Run(tc_.ctx));
  loader_->QueueFailure(
      std::make_exception_ptr(ClientException(1, "LoadUser: unreachable", EXT_CODE_NONE)));
  EXPECT_THROW(task_->Run(tc_.ctx), ClientException);
  EXPECT_FALSE(Rotated());
}

// A user without chain has none to refresh; but a chain denied as none to a
// device whose key record shows it on the chain is no end of the refresh:
// the run fails, logged, saying why.
TEST_F(MerkleRefreshTaskTest, AUserWithoutChainEndsTheRunUnlessTheDeviceWasOnIt) {
  const struct {
    const char* name;
    bool on_chain;
  } rows[] = {{"never on a chain", false}, {"on the chain", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    poster_->record_shows_device_on_chain = row.on_chain;
    loader_->QueueFailure(std::make_exception_ptr(UserHasNoSigchain(UserID("alice"))));
    if (!row.on_chain) {
      EXPECT_NO_THROW(task_->Run(tc_.ctx));
      // An exact match of the whole log, which works only because this row runs first. The second
      // row uses Contains, as the lines of this run are still there.
      EXPECT_THAT(Lines("Run"), ElementsAre("+ ", "no sigchain, aborting", "- "));
      continue;
    }
    try {
      task_->Run(tc_.ctx);
      // Reached only if Run returns normally; an exception of another type passes the handler
      // below and fails the test as well.
      ADD_FAILURE() << "the run ended as if the user had no chain";
    } catch (const ClientException& e) {
      EXPECT_THAT(e.get_error_msg(),
                  HasSubstr("yet this device's key record shows it on the chain"));
    }
    EXPECT_THAT(LoggedLevelsAndMessages(tc_.logger, "MerkleRefreshTask", "Run"),
                Contains("I no sigchain, yet the device key record shows this device on it"));
  }
}

TEST_F(MerkleRefreshTaskTest, EphemeralOrAnonymousSignInsNeverLoad) {
  for (const bool ephemeral : {true, false}) {
    // One flag is set per round, ephemeral first and then anonymous, so each is shown to stop the
    // run on its own.
    InitUserPersistentAuthOptions options;
    options.is_ephemeral = ephemeral;
    options.is_anonymous = !ephemeral;
    tc_.gctx.setInitAuthOptions(options);
    // Old enough to rotate if it were loaded, so the checks for no load and no rotation below have
    // something to catch.
    loader_->QueueUser(UserWith({{kThisDevice, 400 * kDay}}));
    task_->Run(tc_.ctx);
  }
  const std::string refused = "auth options specify not to use identity, aborting";
  EXPECT_THAT(Lines("Run"), ElementsAre("+ ", refused, "- ", "+ ", refused, "- "));
  EXPECT_THAT(loader_->Loads(), IsEmpty());
  EXPECT_FALSE(Rotated());
}

// The first run lacks only the loader, the second lacks both loader and uid. That the second
// reports the uid shows it is checked first. loader_ must not be used once the loader has been
// replaced.
TEST_F(MerkleRefreshTaskTest, NoUserIdOrNoLoaderEndsTheRunBeforeLoading) {
  tc_.gctx.setUserLoader(nullptr);
  task_->Run(tc_.ctx);
  tc_.gctx.setUID(UserID(""));
  task_->Run(tc_.ctx);
  EXPECT_THAT(Lines("Run"),
              ElementsAre("+ ", "no user loader, aborting", "- ", "+ ", "no uid, aborting", "- "));
}

// Ten days is past the five-day reminder age, so a reminder would be due if Run sent any. The
// tests below therefore call notifyNeedBackupKey directly.
TEST_F(MerkleRefreshTaskTest, TheRunNeverRemindsOfABackupKey) {
  RunWithThisDevice(10 * kDay);
  EXPECT_EQ(Reminders(), 0u);
  EXPECT_EQ(StoredRecord(), std::nullopt);
}

// The uid stands in the key as it is and only the device id is in hex. With both in the key, users
// and devices do not share a record.
TEST_F(MerkleRefreshTaskTest, ReminderRecordKeyNamesUserAndDeviceInHex) {
  EXPECT_EQ(needBackupKeyNotificationStorageKey(&tc_.gctx),
            "bak_notif_-alice-" + JBDeviceID(kThisDevice).ToHexString());
}

TEST_F(MerkleRefreshTaskTest, ASingleDeviceIsRemindedOnceItIsFiveDaysOld) {
  task_->notifyNeedBackupKey(tc_.ctx, UserWith({{kThisDevice, 5 * kDay - 1}}));
  EXPECT_THAT(Lines("notifyNeedBackupKey"), Contains("aborting backup key notif"));
  EXPECT_EQ(Reminders(), 0u);

  // Exactly five days is enough, where one nanosecond less was not. The reminder also leaves a
  // record of the device count it was sent for, here 1.
  task_->notifyNeedBackupKey(tc_.ctx, UserWith({{kThisDevice, 5 * kDay}}));
  EXPECT_EQ(Reminders(), 1u);
  const std::optional<std::string> record = StoredRecord();
  ASSERT_TRUE(record.has_value());
  client::NeedBackupKeyNotification stored;
  ASSERT_TRUE(stored.ParseFromString(*record));
  EXPECT_EQ(stored.device_count(), 1u);
}

// The record is compared by total device count, not by age: at 7 days the count is still 1, so
// nothing is sent. The grown chain has two devices, one of them active, so it still counts as a
// single-device user, but 2 differs from the stored 1.
TEST_F(MerkleRefreshTaskTest, OneReminderPerTotalDeviceCount) {
  task_->notifyNeedBackupKey(tc_.ctx, UserWith({{kThisDevice, 6 * kDay}}));
  task_->notifyNeedBackupKey(tc_.ctx, UserWith({{kThisDevice, 7 * kDay}}));
  EXPECT_THAT(Lines("notifyNeedBackupKey"),
              Contains("skipping duplicate backup key notif for total_device_count: 1"));
  EXPECT_EQ(Reminders(), 1u);

  // A device added and revoked again changes the count: one more reminder.
  const auto grown =
      UserWith({{kOtherDevice, 20 * kDay, std::nullopt, false}, {kThisDevice, 7 * kDay}});
  task_->notifyNeedBackupKey(tc_.ctx, grown);
  task_->notifyNeedBackupKey(tc_.ctx, grown);
  EXPECT_EQ(Reminders(), 2u);
}

// Both bytes have the varint continuation bit set and nothing follows, so protobuf cannot parse
// them. Such a record counts as none: the reminder goes out and a readable record with count 1
// takes its place.
TEST_F(MerkleRefreshTaskTest, ACorruptRecordIsLoggedInHexAndOverwritten) {
  localstorage::Permanent(&tc_.gctx).Set(tc_.ctx, needBackupKeyNotificationStorageKey(&tc_.gctx),
                                         {0xff, 0xff});
  task_->notifyNeedBackupKey(tc_.ctx, UserWith({{kThisDevice, 6 * kDay}}));
  EXPECT_THAT(Lines("notifyNeedBackupKey"),
              Contains("unable to parse notif: parsing message error: "
                       "client.NeedBackupKeyNotification ffff"));
  EXPECT_EQ(Reminders(), 1u);
  client::NeedBackupKeyNotification stored;
  ASSERT_TRUE(stored.ParseFromString(StoredRecord().value()));
  EXPECT_EQ(stored.device_count(), 1u);
}

TEST_F(MerkleRefreshTaskTest, NoReminderWithTwoActiveDevicesNorWithNone) {
  task_->notifyNeedBackupKey(tc_.ctx,
                             UserWith({{kThisDevice, 30 * kDay}, {kOtherDevice, 30 * kDay}}));
  EXPECT_THAT(Lines("notifyNeedBackupKey"),
              ElementsAre("user has 2 devices, aborting backup key notif"));

  // With its one device inactive the chain has no active device at all. That case throws rather
  // than returning quietly, and it must neither remind nor store a record.
  EXPECT_THROW(task_->notifyNeedBackupKey(
                   tc_.ctx, UserWith({{kThisDevice, 30 * kDay, std::nullopt, false}})),
               std::out_of_range);
  EXPECT_EQ(Reminders(), 0u);
  EXPECT_EQ(StoredRecord(), std::nullopt);
}

// The signed-in service user on the fake key server, with the real loader
// and the phase-2 poster: the yearly rotation reaches the server's chain.
TEST(MerkleRefreshOnServiceUserTest, RotatesAYearOldKeyOnTheKeyServer) {
  ServiceHandlerEnv env;
  GlobalContextWithDeviceKey& service = env.service();
  GlobalContext* gctx = service.GetGCtx();
  DeviceKeyProvider* provider = service.GetDeviceKeyProvider();
  // The device reads its per-user key from the boxes it posted with the root.
  env.server().StoreChains().SetServeSwitches({false, false, 0, /*serve_posted_boxes=*/true});
  env.PostRoot(service);
  ManualClock clock;
  gctx->setClock(&clock);
  const std::string before = provider->GetDeviceKey().PublicSigningKeyHex();
  const std::shared_ptr<Context> ctx = ServiceHandlerEnv::UserCtx(service);
  MerkleRefreshTask task(gctx, provider);
  client::UserSigchainDeviceEntry rotated_entry;
  env.OnPool([&](const std::shared_ptr<Context>&) {
    // Forces the latest state, so the call after the rotation sees the new chain and not an
    // earlier load. The deduced return type is a value, so the entry is copied out and outlives
    // the loaded user.
    const auto load = [&] {
      return gctx->GetUserLoader()
          ->LoadUser(ctx, LoadUserArg(gctx->GetUID()).SetForceLatest())
          ->DeviceEntry(gctx->GetJBDeviceID());
    };
    // The clock is set relative to the time on the chain itself, so the test does not depend on
    // when the root was posted.
    const std::int64_t added_at = load().added_at().timestamp().time();
    clock.Set(added_at + 365 * kDay - 1);
    task.Run(ctx);
    EXPECT_EQ(ctx->GetDeviceKey().PublicSigningKeyHex(), before);
    // One nanosecond later than the run before, which left the key alone: the age is now exactly
    // 365 days and the same task rotates.
    clock.Set(added_at + 365 * kDay);
    task.Run(ctx);
    rotated_entry = load();
  });
  const std::string after = provider->GetDeviceKey().PublicSigningKeyHex();
  EXPECT_NE(after, before);
  EXPECT_EQ(ctx->GetDeviceKey().PublicSigningKeyHex(), after);
  // The root's key is generation 1, so a single rotation gives 2; a second, unwanted one would
  // show here.
  EXPECT_EQ(rotated_entry.key_generation(), 2u);
  // Ties the key on the reloaded chain to the one the provider now holds, so a rotation made only
  // on the device would fail.
  EXPECT_EQ(hexEncodeUnchecked(rotated_entry.keys().signing().key_bytes()), after);
}

}  // namespace
}  // namespace jexobase::testing
