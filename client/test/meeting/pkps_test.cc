// The key-pack cache: what it fetches and from where, what it keeps for whom,
// the errors of its reads, the second hash of a participant, and the full
// verification that a pack stored with signatures skipped gets before it is
// served to a caller that needs it.

#include "meeting/pkps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protobuf_parse_exception.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "meeting/pkp_test_env.h"
#include "runtime/message_version.h"
#include "support/heartbeat_pump.h"
#include "support/internal_error_matchers.h"
#include "support/logged_messages.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/crypto_exception.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PkpTestEnv;
using ::testing::SizeIs;
using testing_util::ThrowsInternalError;

// The mapping carries only the hash. Who wrote it is passed to the cache separately, as the
// author.
client::ParticipantKeyPackMapping MappingOf(const PKP::Hash& hash) {
  client::ParticipantKeyPackMapping mapping;
  mapping.set_key_pack_hash(hashToProtoBytes(hash));
  return mapping;
}

// Puts the version prefix in front of raw bytes, for tests that write a host value or board item
// by hand. The cache removes it before parsing: three bytes stored this way are logged with len 3.
std::vector<unsigned char> Versioned(const std::string& bytes) {
  return prependLatestVersion(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

class PkpsTest : public ::testing::Test {
 protected:
  // Returns the cache's own record and not a copy, so tests can compare addresses to show that two
  // calls were served by the same one.
  const PKP& Mapping(const MeetingParticipant& author, const PKP::Hash& hash) {
    return env_.pkps->IncomingPKPMapping(env_.main_ctx, author, MappingOf(hash));
  }
  std::vector<std::string> Logged(const std::string& function) const {
    return testing::LoggedMessages(env_.user.logger, "PKPS", function);
  }

  PkpTestEnv env_;
};

TEST_F(PkpsTest, AMappingFetchesVerifiesAndKeepsThePack) {
  // Only the meeting value is written, with no item on the board. The mapping is handed to the
  // cache directly, which is why the board read count at the end must be zero.
  const PKP::Hash hash = env_.WriteValue(env_.PackOfA().Build());

  const PKP& first = Mapping(env_.a, hash);
  EXPECT_EQ(first.hash, hash);
  EXPECT_EQ(env_.MeetingValueReads(), 1);
  EXPECT_THAT(Logged("IncomingPKPMapping"),
              ElementsAre("cache miss, fetching: " + hexEncodeUnchecked(hash)));

  const PKP& second = Mapping(env_.a, hash);
  // Equal addresses show that the second mapping reused the stored record instead of replacing it
  // by an equal one.
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(&env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a), &first);
  EXPECT_EQ(env_.MeetingValueReads(), 1);
  EXPECT_EQ(env_.app.log().Count("GetFromBoard"), 0u);
}

TEST_F(PkpsTest, ASecondMappingWithAnotherHashIsRefusedAndChangesNothing) {
  const PKP::Hash first = env_.WriteValue(env_.PackOfA().Build());
  // The same participant with another device key gives a different pack and so a different hash.
  // Both packs are on the host, so the refusal cannot come from a value that is not there.
  const PKP::Hash second = env_.WriteValue(env_.PackOf(env_.a, env_.device_c).Build());
  Mapping(env_.a, first);

  EXPECT_THAT([&] { Mapping(env_.a, second); },
              ThrowsInternalError<InternalError>(
                  1, 47, "non-first IncomingPKPMapping with unmatched pkp hash"));
  EXPECT_EQ(env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a).hash, first);
  // The second pack was not fetched, so a read by its hash must fetch it.
  const int reads = env_.MeetingValueReads();
  EXPECT_EQ(env_.pkps->GetWithPKPHash(env_.main_ctx, second, PKPVerifyMode::kFull).hash, second);
  EXPECT_EQ(env_.MeetingValueReads(), reads + 1);
}

TEST_F(PkpsTest, AMappingHashOfTheWrongLengthIsRefused) {
  client::ParticipantKeyPackMapping mapping;
  // 31 bytes are not a valid hash length. The mapping must be refused before the host is asked for
  // anything, hence the zero reads.
  mapping.set_key_pack_hash(std::string(31, 'h'));
  EXPECT_THROW(env_.pkps->IncomingPKPMapping(env_.main_ctx, env_.a, mapping), InternalError);
  EXPECT_EQ(env_.MeetingValueReads(), 0);
}

// A pack of another participant, reached through A's mapping: refused when
// the caller names A, accepted when nobody is named.
TEST_F(PkpsTest, APackOfAnotherParticipantIsRefusedForTheNamedOne) {
  // Each row departs from A in exactly one field: the meeting user id, then the unique id (70
  // instead of 7), then the hardware id. An identity check that left out one of the three would
  // let its row through.
  const std::vector<MeetingParticipant> others = {
      MeetingParticipant(MeetingUserID{0xa1, 0xff}, 7, "hw-a", {}),
      MeetingParticipant(env_.a.meeting_user_id, 70, "hw-a", {}),
      MeetingParticipant(env_.a.meeting_user_id, 7, "hw-other", {}),
  };
  for (const MeetingParticipant& other : others) {
    // A new environment per row keeps the hash stored for A's mapping or by the last read from
    // affecting the next row.
    PkpTestEnv env;
    const auto key_pack = env.PackOf(other, env.device_a).Build();
    // The board item is by A although the pack names the other participant, so the lookup through
    // the board reaches the same pack as the direct mapping.
    const PKP::Hash hash = env.WriteValueAndMapping(env.a, key_pack);
    const MeetingParticipant claimed(other.meeting_user_id, other.unique_id, other.hardware_id, {});
    const auto refused = ThrowsInternalError<ClientException>(
        1, 43,
        "verifyParticipantKeyPackInner: unexpected uid, muid, or unique_uid. check_mp=" +
            env.a.printf_short() + "; mp=" + claimed.printf_short());
    EXPECT_THAT([&] { env.pkps->IncomingPKPMapping(env.main_ctx, env.a, MappingOf(hash)); },
                refused);
    // The mapping was refused just before, so this also shows that the refusal left nothing behind
    // that would be served for A.
    EXPECT_THAT([&] { env.pkps->GetForMeetingParticipant(env.main_ctx, env.a); }, refused);
    // A read by hash gives no participant to compare with, so the same pack is accepted and its
    // record carries the other's hardware id.
    EXPECT_EQ(env.pkps->GetWithPKPHash(env.main_ctx, hash, PKPVerifyMode::kFull).hardware_id,
              other.hardware_id);
  }
}

TEST_F(PkpsTest, AParticipantIsFoundThroughItsMappingItem) {
  const PKP::Hash hash = env_.WriteValueAndMapping(env_.a, env_.PackOfA().Build());
  const PKP& record = env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a);
  EXPECT_EQ(record.hash, hash);
  EXPECT_EQ(env_.app.log().Count("GetFromBoard"), 1u);
  EXPECT_EQ(&env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a), &record);
  // The count stays at one: the second lookup is answered from memory without going back to the
  // board.
  EXPECT_EQ(env_.app.log().Count("GetFromBoard"), 1u);
  // The participant map now holds A's hash.
  EXPECT_EQ(&Mapping(env_.a, hash), &record);
}

TEST_F(PkpsTest, AParticipantWithoutMappingItem) {
  // Nothing was posted to the board, so the lookup ends before it has a hash to fetch. The log
  // line names the participant, which the error message does not.
  EXPECT_THAT([&] { env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a); },
              ThrowsInternalError<ClientException>(
                  2, 41, "getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty"));
  EXPECT_THAT(Logged("getPKPHashForMeetingParticipant"),
              ElementsAre("ParticipantKeyPackMapping from " + env_.a.printf() + " empty"));
}

// A host whose board read ignores the filter, so that the cache sees items
// it did not ask for.
class UnfilteredBoardApp : public testing::FakeMeetingApp {
 public:
  // Returns the whole board whatever was asked for, so the cache has to compare the category and
  // the author itself.
  std::vector<BulletinBoardItem> GetFromBoard(BulletinBoardFilter const&) override {
    return Board();
  }
};

TEST_F(PkpsTest, ABoardItemOfAnotherCategoryOrAuthorIsRefused) {
  struct Case {
    MeetingParticipant author;
    std::string category;
    std::string message;
  };
  // The first row has the right author and the wrong category, the second the right category and
  // the wrong author, so each one reaches its own check.
  const std::vector<Case> cases = {
      {env_.a, kBulletinBoardCategoryMeetingSeed, "getFromBoard: category mismatch on board fetch"},
      {env_.c, kBulletinBoardCategoryParticipantKeyPack,
       "getFromBoard: user mismatch on board fetch"},
  };
  for (const Case& c : cases) {
    UnfilteredBoardApp app;
    app.PostToBoard(BulletinBoardItem(c.author, c.category, Versioned("item")));
    // A cache of its own for each row, reading from that row's board. It shares only the user
    // context, meeting and participant with the environment, whose own cache is not used here.
    ParticipantKeyPacks pkps(&env_.user.gctx, &app, env_.meeting, env_.b);
    EXPECT_THAT([&] { pkps.GetForMeetingParticipant(env_.main_ctx, env_.a); },
                ThrowsInternalError<ClientException>(1, 40, c.message));
  }
}

TEST_F(PkpsTest, AValueThatIsAnotherPackFailsTheHashCheck) {
  const auto key_pack = env_.PackOfA().Build();
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(key_pack);
  const auto other = env_.PackOf(env_.c, env_.device_c).Build();
  // C's pack is stored under the key derived from the hash of A's. It is a well-formed value, so
  // only comparing its hash with the requested one can reveal the swap.
  env_.app.SetMeetingValue(pkpHashToMeetingValueKey(hash),
                           Versioned(protoSerializeToString(other)));
  EXPECT_THAT([&] { env_.pkps->GetWithPKPHash(env_.main_ctx, hash, PKPVerifyMode::kFull); },
              ThrowsInternalError<ClientException>(
                  1, 42,
                  "verifyParticipantKeyPackInner: actual PKP hash " +
                      hexEncodeUnchecked(ParticipantKeyPacks::MakeHash(other)) +
                      " doesn't match expected PKP hash " + hexEncodeUnchecked(hash)));
}

TEST_F(PkpsTest, AnAbsentValueOnTheMainThreadIsAnEmptyPackThatFailsTheHashCheck) {
  // The hash belongs to a pack that is not written to the host. On the main thread the read does
  // not wait for it to appear: the absent value is taken as an empty pack, whose hash cannot
  // match. Worker threads poll instead, as the worker tests below show.
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(env_.PackOfA().Build());
  EXPECT_THAT([&] { env_.pkps->GetWithPKPHash(env_.main_ctx, hash, PKPVerifyMode::kFull); },
              ThrowsInternalError<ClientException>(1, 42, HasSubstr("doesn't match expected")));
}

TEST_F(PkpsTest, AValueThatDoesNotParseIsLoggedWithTheHashInHex) {
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(env_.PackOfA().Build());
  // Each 0xff byte announces that another one follows, so the first field tag has no end and
  // protobuf parsing fails.
  env_.app.SetMeetingValue(pkpHashToMeetingValueKey(hash), Versioned("\xff\xff\xff"));
  EXPECT_THROW(env_.pkps->GetWithPKPHash(env_.main_ctx, hash, PKPVerifyMode::kFull),
               ProtobufParseException);
  EXPECT_THAT(Logged("getPKPs"),
              Contains("failed to parse PKP: hash: " + hexEncodeUnchecked(hash) + " len: 3"));
}

TEST_F(PkpsTest, HashReadsAnswerCachedPacksFromMemoryInInputOrder) {
  const PKP::Hash a = env_.WriteValue(env_.PackOfA().Build());
  const PKP::Hash c = env_.WriteValue(env_.PackOf(env_.c, env_.device_c).Build());

  // C is asked for before A, the reverse of the order of writing, to show that the results follow
  // the request.
  const auto fetched = env_.pkps->GetWithPKPHashes(env_.main_ctx, {c, a}, PKPVerifyMode::kFull);
  ASSERT_THAT(fetched, SizeIs(2));
  EXPECT_EQ(fetched[0].hash, c);
  EXPECT_EQ(fetched[1].hash, a);
  EXPECT_THAT(Logged("GetWithPKPHashes"),
              Contains("GetWithPKPHashes still needs to fetch 2 hash(es)"));
  const int reads = env_.MeetingValueReads();

  // A hash asked for twice is answered twice: three inputs give three records, all without a host
  // read.
  const auto cached = env_.pkps->GetWithPKPHashes(env_.main_ctx, {a, c, a}, PKPVerifyMode::kFull);
  ASSERT_THAT(cached, SizeIs(3));
  EXPECT_EQ(cached[0].hash, a);
  EXPECT_EQ(cached[1].hash, c);
  EXPECT_EQ(cached[2].hash, a);
  EXPECT_EQ(env_.MeetingValueReads(), reads);
}

TEST_F(PkpsTest, HashReadsStoreNothingWhenOnePackFails) {
  const PKP::Hash good = env_.WriteValue(env_.PackOfA().Build());
  auto bad_pack = env_.PackOf(env_.c, env_.device_c).Build();
  bad_pack.mutable_device_key_announcement()->set_binding_request_signature("bad");
  // The hash is taken after the signature was spoilt, so the value matches its hash and the
  // failure comes from the signature check.
  const PKP::Hash bad = env_.WriteValue(bad_pack);

  EXPECT_THROW(env_.pkps->GetWithPKPHashes(env_.main_ctx, {good, bad}, PKPVerifyMode::kFull),
               jexobox::CryptoException);
  const int reads = env_.MeetingValueReads();
  env_.pkps->GetWithPKPHash(env_.main_ctx, good, PKPVerifyMode::kFull);
  // The good pack has to be fetched again. Had the failed call stored it, the count would not have
  // moved.
  EXPECT_EQ(env_.MeetingValueReads(), reads + 1);
}

TEST_F(PkpsTest, HashReadsDoNotNameTheParticipant) {
  const PKP::Hash hash = env_.WriteValue(env_.PackOfA().Build());
  env_.pkps->GetWithPKPHash(env_.main_ctx, hash, PKPVerifyMode::kFull);
  // Not mapped to A: a mapping of A fetches again.
  const int reads = env_.MeetingValueReads();
  // The pack is already held by hash, but the mapping still costs a read; compare IncomingPKPHash
  // in the next test, which does map the participant.
  Mapping(env_.a, hash);
  EXPECT_EQ(env_.MeetingValueReads(), reads + 1);
}

TEST_F(PkpsTest, IncomingHashesMapTheirParticipantsOnce) {
  const PKP::Hash first = env_.WriteValue(env_.PackOfA().Build());
  const PKP::Hash second = env_.WriteValue(env_.PackOf(env_.a, env_.device_c).Build());

  EXPECT_EQ(env_.pkps->IncomingPKPHash(env_.main_ctx, first, PKPVerifyMode::kFull).hash, first);
  // The first hash was mapped to A by the intake, so a mapping with that hash is accepted and
  // gives the record served for A.
  EXPECT_EQ(&Mapping(env_.a, first), &env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a));
  // A second hash for the same participant is an error here, and the message gives the mapped hash
  // before the new one. Intake of whole packs treats the same situation differently, as the next
  // test shows.
  EXPECT_THAT([&] { env_.pkps->IncomingPKPHash(env_.main_ctx, second, PKPVerifyMode::kFull); },
              ThrowsInternalError<InternalError>(
                  1, 47,
                  "IncomingPKPHashes mismatch: " + hexEncodeUnchecked(first) +
                      " != " + hexEncodeUnchecked(second)));
  EXPECT_EQ(env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a).hash, first);
}

TEST_F(PkpsTest, IncomingDataKeepsTheFirstHashOfAParticipant) {
  const auto first = env_.PackOfA().Build();
  const auto second = env_.PackOf(env_.a, env_.device_c).Build();
  env_.pkps->IncomingPKPData(env_.main_ctx, first, PKPVerifyMode::kFull);
  // Unlike the intake by hash, this call does not throw for a second pack of A. It leaves A mapped
  // to the first pack, and both calls are logged.
  env_.pkps->IncomingPKPData(env_.main_ctx, second, PKPVerifyMode::kFull);
  EXPECT_EQ(env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a).hash,
            ParticipantKeyPacks::MakeHash(first));
  EXPECT_THAT(Logged("IncomingPKPData"),
              ElementsAre("pkp_hash=" + hexEncodeUnchecked(ParticipantKeyPacks::MakeHash(first)),
                          "pkp_hash=" + hexEncodeUnchecked(ParticipantKeyPacks::MakeHash(second))));
  EXPECT_EQ(env_.MeetingValueReads(), 0);
}

// A follower stores packs without checking their signatures; whoever needs
// a fully verified pack gets the skipped checks run first.
TEST_F(PkpsTest, APackStoredWithSignaturesSkippedIsVerifiedBeforeAFullRead) {
  const auto key_pack = env_.PackOfA().Build();
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(key_pack);
  env_.pkps->IncomingPKPData(env_.main_ctx, key_pack, PKPVerifyMode::kSkipSignatures);

  // This read wants a fully verified pack, so the checks skipped at the intake run now, on the
  // stored copy and without asking the host.
  const PKP& record = env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a);
  EXPECT_EQ(record.hash, hash);
  const std::string check =
      "checking the signatures of a pack stored without them: " + hexEncodeUnchecked(hash);
  EXPECT_THAT(Logged("serve"), ElementsAre(check));
  // Upgraded once: later full reads are served as they are.
  Mapping(env_.a, hash);
  env_.pkps->GetWithPKPHash(env_.main_ctx, hash, PKPVerifyMode::kFull);
  // Still a single line after a mapping and a read by hash: the successful check was remembered.
  // Without that, each full read would verify again.
  EXPECT_THAT(Logged("serve"), ElementsAre(check));
  EXPECT_EQ(env_.MeetingValueReads(), 0);
}

TEST_F(PkpsTest, APackStoredWithSignaturesSkippedThatFailsThemIsRefusedToFullReads) {
  const int64_t now = env_.user.clock.UTCnow();
  auto forged = env_.PackOfA().Build();
  // A wrong encryption key signature and an ended lifespan are both things that the skipping mode
  // does not check, so both packs get stored.
  forged.mutable_encryption_key_announcement()->set_signature(std::string(64, '\0'));
  const auto expired =
      env_.PackOf(env_.c, env_.device_c).Lifespan(now - PkpTestEnv::kHour / 2, now - 1).Build();
  env_.pkps->IncomingPKPData(env_.main_ctx, forged, PKPVerifyMode::kSkipSignatures);
  env_.pkps->IncomingPKPData(env_.main_ctx, expired, PKPVerifyMode::kSkipSignatures);
  const PKP::Hash forged_hash = ParticipantKeyPacks::MakeHash(forged);
  const PKP::Hash expired_hash = ParticipantKeyPacks::MakeHash(expired);

  // The second round shows that a failed check does not mark the pack as verified: each full read
  // is refused again, with the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a),
                 jexobox::CryptoException);
    // This is the hash already mapped to A, so the mapping passes the comparison of hashes and is
    // refused for the signature.
    EXPECT_THROW(Mapping(env_.a, forged_hash), jexobox::CryptoException);
    EXPECT_THROW(env_.pkps->GetWithPKPHash(env_.main_ctx, forged_hash, PKPVerifyMode::kFull),
                 jexobox::CryptoException);
    EXPECT_THAT([&] { Mapping(env_.c, expired_hash); },
                ThrowsInternalError<ClientException>(3006, 0, HasSubstr("not valid")));
  }
  // A follower's read is still served.
  EXPECT_EQ(
      env_.pkps->GetWithPKPHash(env_.main_ctx, forged_hash, PKPVerifyMode::kSkipSignatures).hash,
      forged_hash);
  EXPECT_EQ(env_.MeetingValueReads(), 0);
}

// On a worker the reads go through the host's Heartbeat and the waits
// through the runtime clock, here the test's manual clock.
// A read the meeting's own leave gave up (the adapter holds the meeting shut
// down) ends the mapping as that leave: the failure keeps its take-down mark,
// so nobody reports it or rekeys on it, and the cache logs no error.
TEST_F(PkpsTest, AReadTheMeetingsLeaveGaveUpStaysATakeDown) {
  const PKP::Hash hash = env_.WriteValue(env_.PackOfA().Build());
  // The value is on the host, so the mapping would succeed if the meeting were still open.
  // Shutting down first makes the leave the only reason for the failure.
  env_.ja.ShutdownMeeting(env_.main_ctx, env_.meeting, env_.b);
  std::exception_ptr error;
  try {
    (void)Mapping(env_.a, hash);
  } catch (...) {
    // The exception is kept as it was thrown, whatever its type, because IsTakeDown examines the
    // exception pointer itself.
    error = std::current_exception();
  }
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(IsTakeDown(error));
  std::vector<std::string> errors;
  for (const auto& entry : env_.user.logger.entries()) {
    // Only error entries are collected; lines of lower levels may still be logged during the
    // leave.
    if (entry.level == LogLevel_Error) errors.push_back(entry.line);
  }
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

// Adds a second thread and a clock that moves only when the test moves it. The test thread plays
// the host, and the cache runs on the worker, so seconds of polling take little real time.
class PkpsWorkerTest : public PkpsTest {
 protected:
  // The base class, and with it the test clock, is built by now, and saved_clock_ has already
  // taken the previous clock because member initializers run before this body.
  PkpsWorkerTest() { g_systemClock = &env_.user.clock; }
  // Runs before the base class destroys the environment, so the global pointer does not outlive
  // the clock it points to.
  ~PkpsWorkerTest() override { g_systemClock = saved_clock_; }

  // Runs `work` on a worker thread while playing the host: every Heartbeat
  // answers the queued reads, and whenever the worker waits the clock moves
  // on by 50 ms. `on_beat` runs after each Heartbeat.
  template <typename Work>
  auto RunOnWorker(Work work, const std::function<void()>& on_beat) {
    auto done = std::async(std::launch::async, [&] { return work(worker_ctx_); });
    // Waits one real millisecond per round for the worker, then plays another beat. The loop ends
    // once the work has returned or thrown.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      pump_.Pump();
      on_beat();
      // Time moves only while somebody waits on the clock, so a worker busy verifying does not use
      // up its deadline however slow the machine is.
      if (env_.user.clock.waiters() > 0) env_.user.clock.Advance(std::chrono::milliseconds(50));
    }
    // Rethrows the worker's exception on the test thread, which lets the matchers around this call
    // see it.
    return done.get();
  }

  std::chrono::nanoseconds SinceFirstRead() const {
    return std::chrono::nanoseconds(env_.user.clock.UTCnow() - first_read_at_);
  }
  // Records the clock time of the first beat after which a read has been counted. Zero stands for
  // not yet, so later calls leave the value alone.
  void NoteFirstRead() {
    if (first_read_at_ == 0 && env_.MeetingValueReads() > 0)
      first_read_at_ = env_.user.clock.UTCnow();
  }

  IClock* saved_clock_ = g_systemClock;
  std::shared_ptr<Context> worker_ctx_ = Context::NewWorkerThreadContext(Context::JB_MEETING);
  // One beat runs the queued main-thread work and then the adapter, both with the main context, as
  // reads from workers are answered there.
  testing::HeartbeatPump pump_{[this] {
    env_.user.manager.ExecuteQueue(env_.main_ctx, false);
    env_.ja.Pump(env_.main_ctx);
  }};
  int64_t first_read_at_ = 0;
};

// Threads that miss the same pack at once each fetch and verify it; the
// first store wins and all of them get that one record, as do threads that
// upgrade a pack stored with signatures skipped. Each reads as a worker, the
// host's one main thread answering them all.
TEST_F(PkpsWorkerTest, ThreadsMissingTheSamePackShareTheFirstStore) {
  const auto key_pack = env_.PackOfA().Build();
  const PKP::Hash hash = env_.WriteValue(key_pack);
  const auto c_pack = env_.PackOf(env_.c, env_.device_c).Build();
  // C's pack is stored beforehand with its signatures skipped, so the threads compete to upgrade
  // it, while A's pack is only on the host and they compete to fetch it.
  env_.pkps->IncomingPKPData(env_.main_ctx, c_pack, PKPVerifyMode::kSkipSignatures);

  constexpr int kThreads = 4;
  std::vector<std::future<std::pair<const PKP*, const PKP*>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      const auto ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
      // Addresses are returned and not records, since equal contents would not show that all
      // threads got the same one.
      return std::make_pair(&env_.pkps->IncomingPKPMapping(ctx, env_.a, MappingOf(hash)),
                            &env_.pkps->GetForMeetingParticipant(ctx, env_.c));
    }));
  }
  for (auto& result : results) {
    // Beats played while waiting for one thread also answer the others, so the order in which the
    // results are collected does not matter.
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      pump_.Pump();
      if (env_.user.clock.waiters() > 0) env_.user.clock.Advance(std::chrono::milliseconds(50));
    }
  }
  const auto first = results[0].get();
  // Comparing the pairs compares both addresses: one shared record for A and one for C across the
  // four threads.
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(results[i].get(), first);
  EXPECT_EQ(first.first->hash, hash);
  EXPECT_EQ(first.second->hash, ParticipantKeyPacks::MakeHash(c_pack));
  EXPECT_EQ(&env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a), first.first);
}

TEST_F(PkpsWorkerTest, AValueWrittenWithinThePollWindowIsFound) {
  const auto key_pack = env_.PackOfA().Build();
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(key_pack);
  bool written = false;
  const PKP record = RunOnWorker(
      [&](const std::shared_ptr<Context>& ctx) {
        return env_.pkps->GetWithPKPHash(ctx, hash, PKPVerifyMode::kFull);
      },
      [&] {
        NoteFirstRead();
        // The value appears three seconds after the first read, in clock steps of 50 ms. That is
        // late enough for several vain reads and still inside the poll's four seconds.
        if (!written && first_read_at_ != 0 &&
            SinceFirstRead() >= std::chrono::milliseconds(3000)) {
          env_.WriteValue(key_pack);
          written = true;
        }
      });
  EXPECT_EQ(record.hash, hash);
  EXPECT_LT(SinceFirstRead(), ParticipantKeyPacks::poll_for_meeting_value_timeout);
  // More than one read shows that the poll asked again after an absent value.
  EXPECT_GT(env_.MeetingValueReads(), 1);
}

TEST_F(PkpsWorkerTest, AValueThatStaysAbsentEndsThePollAfterFourSeconds) {
  const PKP::Hash hash = ParticipantKeyPacks::MakeHash(env_.PackOfA().Build());
  // Taken before the worker starts, so the measured time cannot be shorter than the poll itself.
  const int64_t started_at = env_.user.clock.UTCnow();
  EXPECT_THAT(
      [&] {
        RunOnWorker(
            [&](const std::shared_ptr<Context>& ctx) {
              return env_.pkps->GetWithPKPHash(ctx, hash, PKPVerifyMode::kFull);
            },
            [] {});
      },
      ThrowsInternalError<InternalError>(1, 111, "polling for meeting values timed out"));
  // The poll's deadline counts from its start, which comes before the first
  // answered read.
  EXPECT_GE(std::chrono::nanoseconds(env_.user.clock.UTCnow() - started_at),
            ParticipantKeyPacks::poll_for_meeting_value_timeout);
  EXPECT_THAT(Logged("getPKPs"),
              Contains("failed to get meeting values: 1: polling for meeting values timed out"));
}

// A's mapped pack is missing: the meeting's one wait. After it, every
// mapped pack is read once, the same author's included: a missing one is
// not found (no poll timing out), and one stored again by then is found.
TEST_F(PkpsWorkerTest, AfterOneVainWaitEachMappedPackIsReadOnceAndFoundOnceStored) {
  const auto a_pack = env_.PackOfA().Build();
  const auto c_pack = env_.PackOf(env_.c, env_.device_c).Build();
  const PKP::Hash a_hash = ParticipantKeyPacks::MakeHash(a_pack);
  const PKP::Hash c_hash = ParticipantKeyPacks::MakeHash(c_pack);
  // Runs a mapping on the worker and returns the hash by value, so that no reference into the
  // cache is handed between threads.
  const auto mapped = [&](const MeetingParticipant& author, const PKP::Hash& hash) {
    return RunOnWorker(
        [&](const std::shared_ptr<Context>& ctx) {
          return env_.pkps->IncomingPKPMapping(ctx, author, MappingOf(hash)).hash;
        },
        [] {});
  };
  // Uses up the one wait: nothing is stored, so this mapping polls until its deadline. The rows
  // below rely on having this behind them.
  EXPECT_THAT([&] { mapped(env_.a, a_hash); },
              ThrowsInternalError<InternalError>(1, 111, "polling for meeting values timed out"));

  // Holds references to the participants and to the packs above, so a row must not outlive this
  // test's locals.
  struct Row {
    const char* name;
    const MeetingParticipant& author;
    const client::ParticipantKeyPackP2& key_pack;
    bool stored;
  };
  // The rows with missing packs come first, because a pack that has been found is cached and would
  // need no read. The third row repeats A's hash after two failures, so a failure must not be
  // remembered as final.
  const Row rows[] = {
      {"A again, still missing", env_.a, a_pack, false},
      {"C, missing", env_.c, c_pack, false},
      {"A, stored again", env_.a, a_pack, true},
      {"C, stored", env_.c, c_pack, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PKP::Hash hash = ParticipantKeyPacks::MakeHash(row.key_pack);
    if (row.stored) env_.WriteValue(row.key_pack);
    const int reads = env_.MeetingValueReads();
    if (row.stored) {
      EXPECT_EQ(mapped(row.author, hash), hash);
    } else {
      // Error 2/48 tells a pack that is not there apart from 1/111, the poll timing out, which
      // only the first mapping may give.
      EXPECT_THAT([&] { mapped(row.author, hash); },
                  ThrowsInternalError<ClientException>(2, 48, HasSubstr("not found")));
    }
    // Exactly one more read in each row, found or not: a poll would read several times, and an
    // answer from memory not at all.
    EXPECT_EQ(env_.MeetingValueReads(), reads + 1);
  }
  // These lookups run on the main thread and show that the late finds were kept for both
  // participants.
  EXPECT_EQ(env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.a).hash, a_hash);
  EXPECT_EQ(env_.pkps->GetForMeetingParticipant(env_.main_ctx, env_.c).hash, c_hash);
}

TEST_F(PkpsWorkerTest, ABoardReadThatIsNotAnsweredTimesOut) {
  auto done = std::async(std::launch::async, [&] {
    return env_.pkps->GetForMeetingParticipant(worker_ctx_, env_.a).hash;
  });
  // No Heartbeat answers the read; the clock passes its limit.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // The pump is left out on purpose, so the board read stays queued. Each step of five seconds
    // is taken only while the worker waits, until its limit has passed.
    if (env_.user.clock.waiters() > 0) env_.user.clock.Advance(std::chrono::milliseconds(5000));
  }
  // get() rethrows what the worker threw, so the time-out raised there is checked here.
  EXPECT_THAT([&] { done.get(); },
              ThrowsInternalError<InternalError>(1, 86, HasSubstr("GetFromBoard timed out")));
}

}  // namespace
}  // namespace jexobase
