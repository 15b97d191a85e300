#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/i_bulletin_board_listener.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info_user.h"
#include "core/context.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/acking_meeting_value_setter.h"
#include "meeting/feature_flags.h"
#include "meeting/lpl.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/pkps.h"
#include "support/fake_meeting_app.h"
#include "support/heartbeat_pump.h"
#include "support/held_meeting_object.h"
#include "support/recording_self_identity_callback.h"
#include "support/scoped_testing_switch.h"
#include "support/test_server_key.h"
#include "support/test_user_context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// What the runner reported to its meeting, in order; safe from any thread.
class RecordingHeartbeatListener : public lpl::IHeartbeatListener {
 public:
  struct Failure {
    std::string reason;
    std::vector<HeartbeatFailureServerReason> reasons;
  };

  void OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& reason,
                          const std::vector<HeartbeatFailureServerReason>& reasons) override;
  void OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                             const MeetingParticipant& participant) override;
  void OnListedGenerationWithoutSeed(const std::shared_ptr<Context>& ctx,
                                     std::uint32_t generation) override;
  // No row asks which lists a follower took: their generations show in the
  // state.
  bool OnListedGeneration(std::uint32_t, const MeetingParticipant&) override { return false; }
  // No row of the runner alone makes keys.
  void OnDepartureListed(const std::shared_ptr<Context>&) override {}
  void OnDeparturesVerified(const std::vector<MeetingParticipant::MapKey>&) override {}

  std::vector<Failure> failures() const;
  // Whether `count` failures were told within `limit` of real time: the
  // runner logs its give-up before it tells the listener, on its own thread.
  bool WaitForFailures(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<MeetingParticipant> rejected() const;
  std::vector<std::uint32_t> seedless() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable failed_;
  std::vector<Failure> failures_;
  std::vector<MeetingParticipant> rejected_;
  std::vector<std::uint32_t> seedless_;
};

// A meeting's media crypto that records what it is told to schedule and
// gives every generation a key of its own (32 bytes, each the generation's
// low byte).
class RecordingMediaCrypto : public aesgcm::E2EEMeetingCrypto {
 public:
  RecordingMediaCrypto();

  void Schedule(std::uint32_t generation, std::uint64_t delay_ms) override;
  MeetingKey GetMeetingKey(std::uint32_t generation) override;

  static std::string KeyOf(std::uint32_t generation);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> scheduled() const;
  // GetMeetingKey throws for `generation` until its key arrives.
  void SetKeyMissing(std::optional<std::uint32_t> generation);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> scheduled_;
  std::optional<std::uint32_t> missing_;
};

// The runner with its test hooks: counts the worker passes that did work or
// failed, so that a test can wait for them.
class TestRunner : public lpl::Runner {
 public:
  using lpl::Runner::Runner;
  // The worker calls the test hooks until it has ended.
  ~TestRunner() override { Shutdown(worker_ctx_); }

  void fulfillStatePromiseForTests() override;
  // False when fewer than `count` passes ran within `limit` of real time.
  bool WaitForPasses(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int passes() const;
  // The condition variable "lpl_worker" waits on between passes.
  std::condition_variable const* worker_cv() const { return &cv_; }
  // As the end of a verified heartbeat that announces `mk_seqno`: the list
  // takes the number, keeps the departures it counts as listed with it,
  // and releases the key generations held back up to it.
  void AnnounceMkSeqno(const std::shared_ptr<Context>& ctx, std::uint32_t mk_seqno);

  // Reads of the list under the runner's lock.
  template <typename Read>
  auto Locked(Read read) {
    std::lock_guard<std::mutex> lock(mutex_);
    return read(*state_, next_);
  }

 private:
  mutable std::mutex passes_mutex_;
  std::condition_variable passes_cv_;
  int passes_ = 0;
};

// One participant's leader participant list runner over the fake host: the
// user context (manual clock, recording logger), the host's meeting values
// behind the host adapter, the confirmed setter the host's echoes reach, a
// recording listener and media crypto. The runner starts with Start, so
// that a test may hand it a key-pack cache first: without one, every
// broadcast of a leader fails on the key packs it cannot read.
class LplRunnerEnv : public IBulletinBoardListener {
 public:
  LplRunnerEnv();
  ~LplRunnerEnv() override;

  void OnMeetingValueChanged(std::string const& key,
                             std::vector<std::uint8_t> const& value) override;

  // Makes the runner (a TestRunner, or a subclass made the same way); its
  // worker starts waiting at once.
  template <typename Made = TestRunner>
  Made& Start(ParticipantKeyPacks* pkps = nullptr) {
    const int waiting = user.clock.waiters();
    auto made = std::make_unique<Made>(worker_ctx, &user.gctx, &flags, &app, media_crypto, pkps,
                                       &setter, &listener, nullptr, &self_identity, me, desc);
    Made& started = *made;
    runner = std::move(made);
    waitUntilStarted(waiting);
    return started;
  }
  // Shuts the setter and the runner down; the destructor does it otherwise.
  void Stop();

  // A key-pack cache over this host, whose key packs the test key server
  // signed, holding the own key pack: MeEntry names it from then on. With
  // it a leader publishes its lists. Made once; hand it to Start.
  ParticipantKeyPacks* KeyPacks();
  // Another participant whose key pack the cache of KeyPacks reads, as a
  // leader admits it.
  ParticipantInfoUser KeyedEntryOf(const MeetingParticipant& participant, const std::string& uid,
                                   const DeviceKey& device);

  // The own entry and another participant's, as key packs describe them.
  ParticipantInfoUser MeEntry() const;
  static ParticipantInfoUser EntryOf(const MeetingParticipant& participant, const std::string& uid,
                                     const DeviceKey& device);
  lpl::LeaderInfo LeaderInfoOf(const ParticipantInfoUser& entry, const DeviceKey& device) const;

  // Makes this participant the leader, or `leader` (with `device`), through
  // the runner's leader change, and pumps the host until the worker's pass
  // that applies it has ended; false when it did not end in time.
  bool BecomeLeader();
  bool Follow(const ParticipantInfoUser& leader, const DeviceKey& device);

  // Moves the manual clock in wake-up steps of 2 s (seconds is a multiple
  // of 2) and waits after each until the worker's pass for it has ended;
  // false when a step woke no worker in time (the loop has ended).
  bool AdvanceSeconds(int seconds);
  // Host tasks queued so far reach the fake app.
  void Pump();

  // The runner's log lines of one function.
  std::vector<std::string> Logged(const std::string& function) const;
  std::size_t CountLogged(const std::string& function, const std::string& text) const;
  // Waits (real time) until `function` has logged `count` lines containing
  // `text`.
  bool WaitForLogged(const std::string& function, const std::string& text, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Reads the host does not answer yet are retried at once.
  ScopedTestingSwitch testing_switch;
  TestUserContext user;
  FakeMeetingApp app;
  HeldMeetingObject held_app{user.manager, app};
  JexoAppAdapter adapter{nullptr, nullptr, &user.manager};
  AckingMeetingValueSetter setter{&app, &adapter, &user.clock, &user.logger};
  RecordingHeartbeatListener listener;
  RecordingSelfIdentityCallback self_identity;
  std::shared_ptr<RecordingMediaCrypto> media_crypto = std::make_shared<RecordingMediaCrypto>();
  MeetingFeatureFlags flags;
  DeviceKey device = DeviceKey::KeyGen();
  MeetingDesc desc{"meeting-1", "uuid-1", MeetingType::MASTER};
  MeetingParticipant me{MeetingUserID{1, 2}, 7, "hw-me", ParticipantProfile{"me", 0}};
  std::shared_ptr<Context> main_ctx = Context::NewMainThreadContext(Context::JB_MEETING);
  std::shared_ptr<Context> worker_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  HeartbeatPump pump{[this] { Pump(); }, {&user.clock}};
  TestServerKey server_key{0x11};
  // Made by KeyPacks; it outlives the runner.
  std::unique_ptr<ParticipantKeyPacks> key_packs;
  std::unique_ptr<TestRunner> runner;

 private:
  // Writes the key pack of `participant`, valid for an hour around now, as
  // its device does; returns the entry naming it.
  ParticipantInfoUser writeKeyPack(const MeetingParticipant& participant, const std::string& uid,
                                   const DeviceKey& device);

  // Returns once the runner's worker and its participant-information
  // sender wait on the clock, or after 10 s.
  void waitUntilStarted(int waiting_before);

  std::optional<ParticipantInfoUser> keyed_me_;
};

}  // namespace jexobase::testing
