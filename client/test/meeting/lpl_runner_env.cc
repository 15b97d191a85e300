/*
 * Drives a participant's list runner on its real worker thread while the test controls its clock,
 * its host and its keys. Values set on the fake app come back through OnMeetingValueChanged to the
 * setter, and Pump runs the host's queued work on the main context. Tests act on the runner, then
 * wait for evidence from the worker: a pass counted by the test hook, a log line, or a recorded
 * callback. The recorders guard their data with their own mutexes, as worker and test threads
 * share them. KeyPacks has to run before an entry is taken from MeEntry if that entry is to name a
 * stored key pack.
 */
#include "meeting/lpl_runner_env.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/proto_bytes.h"
#include "runtime/message_version.h"
#include "support/logged_messages.h"
#include "support/mock_raradiver_client.h"
#include "support/test_key_pack.h"
#include "transport/server_keys.h"

namespace jexobase::testing {

namespace {
// AdvanceSeconds counts worker wake-ups by this exact text, so it must match what workerLoop logs
// for a wait that timed out.
const std::string kTimedWakeUp = "waking up is_timeout=1";
// In nanoseconds, the unit of UTCnow: 3600 * 10^9 = 3.6 * 10^12, which needs 64 bits.
constexpr std::int64_t kHour = 3600LL * 1'000'000'000LL;

ParticipantInfoUser entryNaming(const MeetingParticipant& participant, const std::string& uid,
                                const DeviceKey& device, const std::string& pkp_hash) {
  return ParticipantInfoUser(UserID(uid), participant, pkp_hash, device.PublicSigningKeyHex(),
                             JBDeviceID(), IdentityVisibility(), IdentityInfo());
}
}  // namespace

void RecordingHeartbeatListener::OnHeartbeatFailure(
    const std::shared_ptr<Context>&, const std::string& reason,
    const std::vector<HeartbeatFailureServerReason>& reasons) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back({reason, reasons});
  }
  // Notified after the lock is released, so that a woken WaitForFailures does not block at once on
  // the mutex.
  failed_.notify_all();
}

void RecordingHeartbeatListener::OnParticipantRejected(const std::shared_ptr<Context>&,
                                                       const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is notified here: WaitForFailures watches failures_ alone, so a test needs another
  // signal before it reads rejected().
  rejected_.push_back(participant);
}

void RecordingHeartbeatListener::OnListedGenerationWithoutSeed(const std::shared_ptr<Context>&,
                                                               std::uint32_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  seedless_.push_back(generation);
}

std::vector<RecordingHeartbeatListener::Failure> RecordingHeartbeatListener::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

bool RecordingHeartbeatListener::WaitForFailures(std::size_t count,
                                                 std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return failed_.wait_for(lock, limit, [&] { return failures_.size() >= count; });
}

std::vector<MeetingParticipant> RecordingHeartbeatListener::rejected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

std::vector<std::uint32_t> RecordingHeartbeatListener::seedless() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seedless_;
}

RecordingMediaCrypto::RecordingMediaCrypto() : aesgcm::E2EEMeetingCrypto({}, nullptr) {}

void RecordingMediaCrypto::Schedule(std::uint32_t generation, std::uint64_t delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  scheduled_.emplace_back(generation, delay_ms);
}

MeetingKey RecordingMediaCrypto::GetMeetingKey(std::uint32_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty missing_ equals no generation, so by default nothing throws. The lock ends with
    // this block, since KeyOf needs no shared state.
    if (missing_ == generation) throw std::runtime_error("no key for the generation");
  }
  const std::string key = KeyOf(generation);
  return MeetingKey{std::vector<std::uint8_t>(key.begin(), key.end())};
}

std::string RecordingMediaCrypto::KeyOf(std::uint32_t generation) {
  // Generation 257 gives 32 bytes of 0x01, and so does generation 1: a test that tells keys apart
  // needs generations whose low bytes differ.
  return std::string(32, static_cast<char>(generation & 0xff));
}

void RecordingMediaCrypto::SetKeyMissing(std::optional<std::uint32_t> generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds one generation at a time: a second call replaces the first, and nullopt makes the key
  // available again.
  missing_ = generation;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> RecordingMediaCrypto::scheduled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scheduled_;
}

void TestRunner::fulfillStatePromiseForTests() {
  {
    // A mutex apart from the runner's own, so that a test can read or await the count while the
    // worker holds the list's lock.
    std::lock_guard<std::mutex> lock(passes_mutex_);
    ++passes_;
  }
  passes_cv_.notify_all();
}

void TestRunner::AnnounceMkSeqno(const std::shared_ptr<Context>& ctx, std::uint32_t mk_seqno) {
  // The two Locked calls below need this lock held. It is not recursive, so calling this from
  // inside a Locked callback would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  state_->mk_seqno = mk_seqno;
  keyListedLocked(*state_);
  notifyKeyGenerationFromHeartbeatLocked(ctx, mk_seqno);
}

// `count` is a total since the runner was made, not a number of further passes: a test that has
// seen 1 pass and expects 3 more asks for 4.
bool TestRunner::WaitForPasses(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(passes_mutex_);
  return passes_cv_.wait_for(lock, limit, [&] { return passes_ >= count; });
}

int TestRunner::passes() const {
  std::lock_guard<std::mutex> lock(passes_mutex_);
  return passes_;
}

LplRunnerEnv::LplRunnerEnv() {
  user.gctx.setJa(&adapter);
  worker_ctx->SetDeviceKey(device);
  app.AddListener(this);
}

LplRunnerEnv::~LplRunnerEnv() {
  Stop();
  app.RemoveListener(this);
}

void LplRunnerEnv::OnMeetingValueChanged(std::string const& key,
                                         std::vector<std::uint8_t> const& value) {
  // Stored values carry a version prefix, which the setter is not given.
  setter.OnMeetingValueChanged(main_ctx, desc, key, checkAndStripVersion(value));
}

void LplRunnerEnv::waitUntilStarted(int waiting_before) {
  // The runner's worker and its participant-information sender's both wait
  // on the clock once started; the clock must not move before, or the
  // worker's wake-ups would not fall on the test's 2 s steps.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The count alone could be met without the worker, so its own condition variable is checked too.
  // With 1 waiter before the start, the loop goes on until there are 3.
  while (
      (user.clock.waiters() < waiting_before + 2 || !user.clock.waiting_on(runner->worker_cv())) &&
      std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LplRunnerEnv::Stop() {
  // As a meeting leaves: the setter first, so that no write the worker
  // waits on outlasts it.
  setter.Shutdown();
  // No runner exists if the test never called Start. After an explicit Stop the destructor comes
  // through here again, and ~TestRunner calls Shutdown once more.
  if (runner) {
    runner->Shutdown(worker_ctx);
  }
}

ParticipantKeyPacks* LplRunnerEnv::KeyPacks() {
  if (!key_packs) {
    // The server keys are stored as a key server's answer brings them; no
    // key server is asked.
    user.gctx.setJBClient(std::make_shared<::testing::NiceMock<MockRaradiverClient>>());
    user.gctx.setServerKeys(std::make_unique<ServerKeys>(&user.gctx, TestServerKeysSettings()));
    // Taken from the manual clock, so validity follows test time: advancing it by more than an
    // hour leaves the window of these server keys.
    const std::int64_t now = user.clock.UTCnow();
    StoreTestServerKeys(*user.gctx.GetServerKeys(), user.ctx, {&server_key}, now - kHour,
                        now + kHour);
    key_packs = std::make_unique<ParticipantKeyPacks>(&user.gctx, &app, desc, me);
    keyed_me_ = writeKeyPack(me, "user-1", device);
  }
  return key_packs.get();
}

ParticipantInfoUser LplRunnerEnv::KeyedEntryOf(const MeetingParticipant& participant,
                                               const std::string& uid, const DeviceKey& device) {
  // Called for its effect: the cache and the server keys are set up before the pack is written.
  // `device` here is the participant's, hiding the member of that name.
  KeyPacks();
  return writeKeyPack(participant, uid, device);
}

ParticipantInfoUser LplRunnerEnv::writeKeyPack(const MeetingParticipant& participant,
                                               const std::string& uid, const DeviceKey& device) {
  const std::int64_t now = user.clock.UTCnow();
  const client::ParticipantKeyPackP2 key_pack =
      TestKeyPackBuilder(device, server_key, UserID(uid), desc, participant)
          .Lifespan(now - kHour, now + kHour)
          .Build();
  const KeyPackMeetingValue stored(key_pack);
  app.SetMeetingValue(stored.key, stored.value);
  // The hash is made from the same pack that was stored, so the entry and the meeting value agree.
  return entryNaming(participant, uid, device,
                     hashToProtoBytes(ParticipantKeyPacks::MakeHash(key_pack)));
}

ParticipantInfoUser LplRunnerEnv::MeEntry() const {
  return keyed_me_ ? *keyed_me_ : EntryOf(me, "user-1", device);
}

ParticipantInfoUser LplRunnerEnv::EntryOf(const MeetingParticipant& participant,
                                          const std::string& uid, const DeviceKey& device) {
  // A key-pack hash of its own, so that writing the entry needs no key pack.
  return entryNaming(participant, uid, device,
                     std::string(32, static_cast<char>(participant.unique_id)));
}

lpl::LeaderInfo LplRunnerEnv::LeaderInfoOf(const ParticipantInfoUser& entry,
                                           const DeviceKey& key) const {
  // `key` must belong to the device the entry names, as the entry carries that device's signing
  // key as well.
  return lpl::LeaderInfo(entry, key.PublicEncryptionKey(), key.PublicSigningKey());
}

bool LplRunnerEnv::BecomeLeader() {
  // The leader lists itself, by the key-pack hash of its entry.
  runner->InitializeMe(worker_ctx, MeEntry());
  return Follow(MeEntry(), device);
}

bool LplRunnerEnv::Follow(const ParticipantInfoUser& leader, const DeviceKey& key) {
  // Read before the change is handed over: the worker may finish its pass before the next line
  // runs, and a count taken then would wait for a pass already gone.
  const int before = runner->passes();
  runner->OnLeaderChange(worker_ctx, LeaderInfoOf(leader, key));
  return pump.PumpUntil([&] { return runner->passes() > before; });
}

bool LplRunnerEnv::AdvanceSeconds(int seconds) {
  // An odd number is rounded up: 5 moves the clock at 0, 2 and 4, which is 6 s. Zero moves nothing
  // and succeeds.
  for (int moved = 0; moved < seconds; moved += 2) {
    // Counted before the clock moves, so that this step's wake-up cannot be mistaken for an
    // earlier one.
    const std::size_t woken = CountLogged("workerLoop", kTimedWakeUp);
    user.clock.Advance(std::chrono::seconds(2));
    // Every step ends one timed wait; the worker holds the runner's lock
    // from its wake-up line to the end of the pass (but for a broadcast's
    // writes, which the pumping lets through).
    // The pass's host reads wait on the same clock: it moves on only once
    // the worker is back in its timed wait (or its loop has ended), each
    // read answered on the way.
    if (!pump.PumpUntil([&] {
          return CountLogged("workerLoop", kTimedWakeUp) > woken &&
                 (user.clock.waiting_on(runner->worker_cv()) ||
                  CountLogged("workerLoop", "- workerLoop") > 0);
        })) {
      return false;
    }
    // The read does nothing; taking the lock is what matters. It returns only once the worker has
    // let go of the list, so the test then sees what the pass wrote.
    runner->Locked([](const lpl::State&, const std::shared_ptr<lpl::State>&) { return 0; });
  }
  return true;
}

void LplRunnerEnv::Pump() {
  // `pump` calls this while it waits, so host reads the worker blocks on can be answered from the
  // test's thread.
  adapter.Pump(main_ctx);
  user.manager.ExecuteQueue(main_ctx, false);
}

std::vector<std::string> LplRunnerEnv::Logged(const std::string& function) const {
  return LoggedMessages(user.logger, "LPL", function);
}

std::size_t LplRunnerEnv::CountLogged(const std::string& function, const std::string& text) const {
  const auto lines = Logged(function);
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool LplRunnerEnv::WaitForLogged(const std::string& function, const std::string& text,
                                 std::size_t count, std::chrono::milliseconds limit) const {
  // Real time, since the manual clock stands still while the test waits here.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Checked before the deadline, so a zero limit still looks once. The host is not pumped in
    // this loop: a line that depends on a host answer needs pump.PumpUntil instead.
    if (CountLogged(function, text) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace jexobase::testing
