// One-shot mode at its limits. Against a key server that answers a contact
// look-up on its signed device header alone, whatever token it carries, a
// proof made by such a look-up would say nothing of the token: a peer that
// names carol with a forged token, or with bob's, must still be handed
// nothing of carol's. And over N, then
// 4N rounds of genuine borrows under fresh peer numbers, with the service
// running all along: what each round used is given back, and a round costs
// the key server no more as the service runs on; borrows by ever fresh
// users leave no database file behind either.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/user_id.h"
#include "client/rpc_requests.pb.h"
#include "client/shadow_records.pb.h"
#include "core/frame_object_check.h"
#include "core/protocol_constants.h"
#include "raradiver/v1/events.pb.h"
#include "raradiver/v1/raradiver.pb.h"
#include "runtime/db/user_db.h"
#include "runtime/db_test_support.h"
#include "support/call_log.h"
#include "support/escrow_holder_fixture.h"
#include "support/fake_key_server.h"
#include "support/freed_secret_watch.h"
#include "support/locked_database_file.h"
#include "support/long_run_rounds.h"
#include "support/peer_instance.h"
#include "support/service_holdings.h"
#include "support/service_peer_pipe.h"
#include "support/service_test_host.h"
#include "support/unrooted_user.h"

namespace jexobase {
namespace {

using testing::kBobToken;
using testing::kCarol;
using testing::kCarolToken;
using testing::PeerInstance;
using Held = testing::ServiceHoldings;

constexpr std::uint64_t kPeer = 7;

struct NotCarolsToken {
  const char* name;
  std::string token;
};

void PrintTo(const NotCarolsToken& row, std::ostream* os) { *os << row.name; }

class EscrowBorrowTokenScenarioTest : public testing::EscrowHolderServiceTest,
                                      public ::testing::WithParamInterface<NotCarolsToken> {
 protected:
  void SetUp() override {
    testing::EscrowHolderServiceTest::SetUp();
    host.server().AnswerContactsByDeviceAlone();
  }

  PeerInstance& mallory = pipe.AddPeer(kPeer, kCarol, "hw-mallory");
};

TEST_P(EscrowBorrowTokenScenarioTest, APeerWithoutCarolsTokenBorrowsNothingOfHers) {
  EXPECT_ANY_THROW(mallory.SetInitUserArgs(oneShot(mallory, GetParam().token)));
  EXPECT_ANY_THROW(mallory.EnsureDeviceKey());
  EXPECT_FALSE(mallory.provider.HasDeviceKey()) << "the peer was handed carol's escrow device";
}

INSTANTIATE_TEST_SUITE_P(ForgedOrAnotherUsers, EscrowBorrowTokenScenarioTest,
                         ::testing::Values(NotCarolsToken{"ForgedToken", "forged-token-0000"},
                                           NotCarolsToken{"BobsToken", kBobToken}),
                         [](const auto& info) { return std::string(info.param.name); });

class EscrowBorrowRoundsScenarioTest : public testing::EscrowHolderServiceTest {
 protected:
  static constexpr int kRounds = 2;

  // One genuine borrow by a peer under a fresh number, which then goes:
  // the round's key-server round trips.
  std::size_t round(const UserID& uid = kCarol, const std::string& token = kCarolToken) {
    const std::size_t before = host.server().Requests().size();
    const std::uint64_t id = next_peer_++;
    PeerInstance& carol = pipe.AddPeer(id, uid, "hw-carol");
    carol.SetInitUserArgs(oneShot(carol, token));
    carol.EnsureDeviceKey();
    EXPECT_TRUE(carol.provider.HasDeviceKey());
    pipe.RemovePeer(id);
    EXPECT_TRUE(pipe.IdlePastTheBound()) << "the gone peer's bundle stayed";
    return host.server().Requests().size() - before;
  }

  Held held() { return testing::HoldingsOf(host); }

  // A borrow by a user never seen before, with an escrow device of its own
  // boxed for the service's latest generation.
  void borrowAsFreshUser(std::size_t r) {
    const UserID uid("erin-" + std::to_string(r));
    const std::string token = uid + "-token";
    host.server().ExpectAccessToken(uid, token);
    (void)host.server().GiveEscrowDevice(uid, testing::ServiceTestHost::kUID);
    (void)round(uid, token);
  }

  // Round 0 of `each`, then N, then 4N more: after each batch the cache
  // directory, the store, the service's threads and descriptors and the
  // live contexts, counted once the library has settled and the host has
  // taken what it queued, are as round 0 left them; `also` runs once round
  // 0 has settled and after each batch, to check more.
  void expectRoundsGiveBackWhatTheFirstTook(const std::function<void(std::size_t)>& each,
                                            const std::function<void()>& also = [] {}) {
    each(0);
    // What stays once a Heartbeat of the settled library changes nothing:
    // the work round 0 left for the host (log lines, a background run the
    // clock woke) is done by then.
    std::optional<std::pair<Held, std::size_t>> last;
    ASSERT_TRUE(pipe.PumpUntilSettled([&] {
      const std::pair<Held, std::size_t> now{held(), FrameObjectRecordCount()};
      return std::exchange(last, now) == now;
    })) << "round 0 left the library busy";
    const Held baseline = last->first;
    const std::size_t contexts = last->second;
    also();
    testing::RunNThen4NRounds(kRounds, each, [&](std::size_t) {
      (void)pipe.PumpUntilSettled(
          [&] { return held() == baseline && FrameObjectRecordCount() <= contexts; });
      EXPECT_EQ(held(), baseline);
      EXPECT_LE(FrameObjectRecordCount(), contexts);
      also();
    });
  }

  std::uint64_t next_peer_ = 1000;
};

TEST_F(EscrowBorrowRoundsScenarioTest, EachBorrowGivesBackWhatItUsed) {
  (void)round();
  const Held baseline = testing::SettledHoldingsOf(host);
  // The cheapest borrow of the first N, then of the 4N after them: the
  // service's own periodic refreshes fall due in some rounds and not in
  // others, but what a borrow itself costs shows in every one.
  std::vector<std::size_t> cheapest;
  int r = 1;
  for (const int rounds : {kRounds, 4 * kRounds}) {
    std::size_t least = SIZE_MAX;
    for (int i = 0; i < rounds; ++i, ++r) {
      SCOPED_TRACE("after round " + std::to_string(r));
      least = std::min(least, round());
      (void)pipe.PumpUntil([&] { return held() == baseline; });
      EXPECT_EQ(held(), baseline);
    }
    cheapest.push_back(least);
  }
  EXPECT_LE(cheapest[1], cheapest[0]) << "a borrow cost the key server more as the service ran on";
}

// Each borrow by a user never seen before, with an escrow device of its
// own: N, then 4N of them leave the cache directory, the store and the
// service's threads and descriptors as the first left them.
TEST_F(EscrowBorrowRoundsScenarioTest, BorrowsByFreshUsersLeaveNoFilesBehind) {
  const auto borrowAsFreshUser = [&](std::size_t r) { this->borrowAsFreshUser(r); };
  borrowAsFreshUser(0);
  const Held baseline = testing::SettledHoldingsOf(host);
  testing::RunNThen4NRounds(2, borrowAsFreshUser, [&](std::size_t) {
    (void)pipe.PumpUntil([&] { return held() == baseline; });
    EXPECT_EQ(held(), baseline);
  });
}

// A rotation of the service's device key, and with it its per-user key,
// answered by the host.
void rotateDeviceKey(testing::ServiceTestHost& host, std::size_t r) {
  const testing::RecordedCall rotated = host.Answer(
      "OnRotateDeviceKey", [&] { host.service().RotateDeviceKey("rotate-" + std::to_string(r)); });
  ASSERT_FALSE(rotated.error) << rotated.error->printf();
}

// N, then 4N rounds of a rotation of the service's device key, and with it
// its per-user key, each followed by a peer's borrow through its pipe: the
// borrow still gets its device, and the rounds leave the cache directory,
// the store and the service's threads and descriptors as the first left
// them.
TEST_F(EscrowBorrowRoundsScenarioTest, RotationsBetweenBorrowsLeaveNothingBehind) {
  const auto rotateThenBorrow = [&](std::size_t r) {
    const std::size_t posted = host.server().PostedDeviceKeys().size();
    rotateDeviceKey(host, r);
    ASSERT_EQ(host.server().PostedDeviceKeys().size(), posted + 1) << "no new key was posted";
    (void)round();
  };
  rotateThenBorrow(0);
  const Held baseline = testing::SettledHoldingsOf(host);
  testing::RunNThen4NRounds(2, rotateThenBorrow, [&](std::size_t) {
    (void)pipe.PumpUntil([&] { return held() == baseline; });
    EXPECT_EQ(held(), baseline);
  });
}

// N, then 4N rounds of a rotation of the service's key, each followed by a
// borrow by a user never seen before of a box for the generation the
// rotation made: each borrow is served, and the rotations leave the cache
// directory, the store, the service's threads and descriptors and the
// live contexts, counted once the host has taken its events, as the first
// round left them.
TEST_F(EscrowBorrowRoundsScenarioTest, RotationsBetweenBorrowsGiveBackWhatTheyTook) {
  // Each load of the service's user is handed the boxes of every
  // generation, those sealed to the keys the rotations replaced among them.
  const auto unboxReports = [&] {
    const std::vector<raradiver::v1::PostEventRequest> events = host.server().Events();
    return std::count_if(events.begin(), events.end(), [](const auto& event) {
      return event.has_unexpected_error_event() &&
             event.unexpected_error_event().type() == raradiver::v1::UE_PUK_UNBOX;
    });
  };
  std::optional<std::ptrdiff_t> reports;
  expectRoundsGiveBackWhatTheFirstTook(
      [&](std::size_t r) {
        rotateDeviceKey(host, r);
        borrowAsFreshUser(r);
      },
      [&] {
        if (!reports) reports = unboxReports();
        EXPECT_EQ(unboxReports(), reports)
            << "a box of a generation held was reported as it came again";
      });
}

// N, then 4N rounds of a rotation of the service's key whose rekey of its
// database is refused every other round (another connection holds the
// file's write lock once the link is posted), each followed by a borrow by
// a user never seen before: the refused rekeys are reported, every borrow
// is served, and the rounds leave what the first left, the live contexts
// among it.
TEST_F(EscrowBorrowRoundsScenarioTest, RotationsWhoseRekeyFailsOrTakesGiveBackWhatTheyTook) {
  std::optional<testing::LockedDatabaseFile> locked;
  expectRoundsGiveBackWhatTheFirstTook([&](std::size_t r) {
    const bool refused = r % 2 == 1;
    if (refused) testing::RefuseTheNextRotationsRekey(host, locked);
    const testing::RecordedCall rotated = host.Answer(
        "OnRotateDeviceKey", [&] { host.service().RotateDeviceKey("rotate-" + std::to_string(r)); });
    locked.reset();
    host.server().RestoreAnswers("device/rotate");
    EXPECT_EQ(rotated.error.has_value(), refused)
        << (rotated.error ? rotated.error->printf() : "reported done");
    borrowAsFreshUser(r);
  });
}

// N, then 4N rounds of a borrow by a user never seen before, then a
// restart that finds the file an earlier release kept for that user's
// escrow device: each start gives it back, and the rounds leave the cache
// directory, the store and the service's threads and descriptors as the
// first left them.
TEST_F(EscrowBorrowRoundsScenarioTest, BorrowsAndRestartsLeaveNoEarlierFilesBehind) {
  std::filesystem::path earlier;
  const auto borrowThenRestart = [&](std::size_t r) {
    const UserID uid("erin-" + std::to_string(r));
    const std::string token = uid + "-token";
    host.server().ExpectAccessToken(uid, token);
    const std::string device =
        host.server().GiveEscrowDevice(uid, testing::ServiceTestHost::kUID).device_id;
    (void)round(uid, token);
    host.service().Uninit();
    earlier = db::UserDBFilepath({.cache_dir = host.cache_dir(),
                                  .uid = uid,
                                  .jb_device_id = device,
                                  .dev_key_server = true});
    testing::WriteFileBytes(earlier.string(), "an earlier release's database");
    ASSERT_TRUE(host.InitAndSignIn());
    host.UseManualClock();
  };
  borrowThenRestart(0);
  ASSERT_TRUE(pipe.PumpUntil([&] { return !std::filesystem::exists(earlier); }));
  const Held baseline = testing::SettledHoldingsOf(host);
  testing::RunNThen4NRounds(2, borrowThenRestart, [&](std::size_t) {
    (void)pipe.PumpUntil([&] { return held() == baseline; });
    EXPECT_EQ(held(), baseline);
  });
}

// An earlier release kept a borrowing context's database in a file named
// by its user and the escrow device: the user's next borrow gives it back.
// The same device's file of a user who borrows nothing stays.
TEST_F(EscrowBorrowRoundsScenarioTest, ABorrowGivesBackTheFileAnEarlierReleaseKeptForIt) {
  const auto earlierFile = [&](const std::string& uid) {
    const db::UserDBLocation location{.cache_dir = host.cache_dir(),
                                      .uid = uid,
                                      .jb_device_id = escrow->device_id,
                                      .dev_key_server = true};
    const std::filesystem::path path = db::UserDBFilepath(location);
    testing::WriteFileBytes(path.string(), "an earlier release's database");
    return path;
  };
  const std::filesystem::path carols = earlierFile(kCarol);
  const std::filesystem::path erins = earlierFile("erin");
  (void)round();
  EXPECT_FALSE(std::filesystem::exists(carols)) << "the earlier file stayed";
  EXPECT_TRUE(std::filesystem::exists(erins)) << "another user's file went";
}

// The files earlier releases kept for borrows, as a restart finds them in
// the cache directory: a file named by a user the service's database holds
// and that user's escrow device goes, though the user never borrows again.
// Erin's such file goes in every row: once it has, the start's sweep ran.
struct EarlierFileRow {
  const char* name;
  // Whose file: carol's, or another user's.
  bool carols;
  // Named by carol's escrow device, or by another device.
  bool escrow_device;
  // A stored device's record and the index name it.
  bool indexed;
  // The file was kept at all.
  bool present;
  bool goes;
};

void PrintTo(const EarlierFileRow& row, std::ostream* os) { *os << row.name; }

class EscrowEarlierFilesScenarioTest : public EscrowBorrowRoundsScenarioTest,
                                       public ::testing::WithParamInterface<EarlierFileRow> {
 protected:
  std::filesystem::path fileOf(const std::string& uid, const std::string& device_id) const {
    return db::UserDBFilepath({.cache_dir = host.cache_dir(),
                               .uid = uid,
                               .jb_device_id = device_id,
                               .dev_key_server = true});
  }
};

TEST_P(EscrowEarlierFilesScenarioTest, AStartGivesBackOnlyTheBorrowersEarlierFiles) {
  const EarlierFileRow& row = GetParam();
  const UserID erin("erin");
  host.server().ExpectAccessToken(erin, "erin-token");
  const std::string erins_device =
      host.server().GiveEscrowDevice(erin, testing::ServiceTestHost::kUID).device_id;
  // Both users' chains are in the service's database from now on.
  (void)round();
  (void)round(erin, "erin-token");
  host.service().Uninit();

  const std::filesystem::path control = fileOf(erin, erins_device);
  testing::WriteFileBytes(control.string(), "an earlier release's database");
  const std::filesystem::path subject =
      fileOf(row.carols ? kCarol : UserID("frank"),
             row.escrow_device ? escrow->device_id : std::string("another device"));
  if (row.present) testing::WriteFileBytes(subject.string(), "a database");
  if (row.indexed) {
    // The store's values are the host's: its copies are not the library's
    // to wipe.
    const testing_util::HostSide host_side;
    client::SavedShadowRecords index;
    client::SavedShadowRecord& entry = *index.add_records();
    entry.set_record("a stored device");
    entry.set_database(subject.filename().string());
    const std::string bytes = index.SerializeAsString();
    host.secrets().Set("dev-" + kSSKShadowRecords,
                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    host.secrets().Set("dev-a stored device", {1, 2, 3});
  }
  const std::vector<std::string> records = host.secrets().Keys();

  ASSERT_TRUE(host.InitAndSignIn());
  EXPECT_TRUE(host.PumpUntil([&] { return !std::filesystem::exists(control); }))
      << "erin's earlier file stayed";
  EXPECT_EQ(std::filesystem::exists(subject), row.present && !row.goes);
  EXPECT_EQ(host.secrets().Keys(), records) << "the sweep touched the store";
}

INSTANTIATE_TEST_SUITE_P(
    Files, EscrowEarlierFilesScenarioTest,
    ::testing::Values(
        EarlierFileRow{"TheBorrowersFile", true, true, false, true, true},
        EarlierFileRow{"AnotherUsersFileOfTheSameDevice", false, true, false, true, false},
        EarlierFileRow{"AFileOfAnotherDeviceOfTheBorrower", true, false, false, true, false},
        EarlierFileRow{"AFileAStoredRecordNames", true, true, true, true, false},
        EarlierFileRow{"AFileThatIsNotThere", true, true, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
