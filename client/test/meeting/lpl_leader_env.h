#pragma once

// The leader participant list of one meeting as its leader B runs it: B's
// runner over the key-pack cache, confirmed setter and fake host of a
// PkpTestEnv. The runner leads from the start and its worker takes up no
// work by itself, so every broadcast is the test's own, run on a worker
// while the host's Heartbeat is pumped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info_user.h"
#include "client/meeting.pb.h"
#include "meeting/acking_meeting_value_setter.h"
#include "meeting/lpl.h"
#include "meeting/lpl_runner_env.h"
#include "meeting/pkp_test_env.h"
#include "runtime/async_value.h"
#include "support/echo_to_setter.h"
#include "support/heartbeat_pump.h"
#include "support/recording_self_identity_callback.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// The runner with its inner parts open to the test. While `stalled` is
// set its worker takes up no work of its own: it only wakes on the clock.
class OpenRunner : public TestRunner {
 public:
  using TestRunner::TestRunner;
  // The worker asks isWorkerLoopStalled until it has ended.
  ~OpenRunner() override { Shutdown(worker_ctx_); }

  bool isWorkerLoopStalled() override { return stalled; }

  std::atomic<bool> stalled{true};

  void Broadcast(const std::shared_ptr<Context>& ctx, lpl::BroadcastCoalesceMode mode) {
    std::unique_lock<std::mutex> lock(mutex_);
    broadcast(ctx, lock, mode);
  }
  // The worker's step for a pending leader change, run by the test.
  void SetLeaderInfo(const std::shared_ptr<Context>& ctx) {
    std::unique_lock<std::mutex> lock(mutex_);
    setLeaderInfoLocked(ctx, lock);
  }

  // Ends the worker for good; the runner stays usable for the test's own
  // calls, which then wait on the clock undisturbed, and a bootstrap still
  // to come stays to come.
  void StopWorker(const std::shared_ptr<Context>& ctx) {
    const bool bootstrapped = bootstrap_status_->IsResolved();
    Shutdown(ctx);
    std::lock_guard<std::mutex> lock(mutex_);
    should_shutdown_ = false;
    if (!bootstrapped) bootstrap_status_ = std::make_shared<AsyncValue<Empty>>(GetClock(), true);
  }

  // Runs call(lock) with the runner's lock held, as the worker holds it.
  template <typename Call>
  auto WithLock(Call call) {
    std::unique_lock<std::mutex> lock(mutex_);
    return call(lock);
  }

  using lpl::Runner::checkMeetingLocks;
  using lpl::Runner::current_chain_;
  using lpl::Runner::fetchAndVerifyChain;
  using lpl::Runner::fetchBreakoutRoomParentDeviceKeys;
  using lpl::Runner::fetchLink;
  using lpl::Runner::fromLPLMember;
  using lpl::Runner::fromLPLPastMember;
  using lpl::Runner::fromStateLocked;
  using lpl::Runner::getLastHeartbeatForBootstrap;
  using lpl::Runner::getNext;
  using lpl::Runner::giveUpLocked;
  using lpl::Runner::leftWithKeyPack;
  using lpl::Runner::lookForAnnouncementLocked;
  using lpl::Runner::pkpVerifyModeLocked;
  using lpl::Runner::prepopulatePKPHashes;
  using lpl::Runner::runPassLocked;
  using lpl::Runner::stampAndSign;
  using lpl::Runner::toLPLPastMember;
  using lpl::Runner::toStateLocked;
  using lpl::Runner::verifyAndApplyChainUpdateWithMutables;
  using lpl::Runner::verifyAndApplyHeartbeat;
  using lpl::Runner::verifyBreakoutRoomParticipants;
  using lpl::Runner::verifyHeartbeat;
  using lpl::Runner::verifyHeartbeatPrevHash;
  using lpl::Runner::verifyHeartbeatSig;
  using lpl::Runner::verifyLink;
  using lpl::Runner::wakePredicateLocked;

  using lpl::Runner::force_heartbeat_;
  using lpl::Runner::force_link_;
  using lpl::Runner::hb_chain_failures_left_;
  using lpl::Runner::in_use_generation_;
  using lpl::Runner::is_leader_;
  using lpl::Runner::key_notify_infos_;
  using lpl::Runner::keyPacks;
  using lpl::Runner::leader_changes_;
  using lpl::Runner::left_device_keys_;
  using lpl::Runner::left_device_keys_mutex_;
  using lpl::Runner::left_key_packs_;
  using lpl::Runner::li_;
  using lpl::Runner::link_keys_;
  using lpl::Runner::max_link_size_;
  using lpl::Runner::me_;
  using lpl::Runner::next_;
  using lpl::Runner::opic_sender_;
  using lpl::Runner::pending_lock_request_;
  using lpl::Runner::pending_set_leader_;
  using lpl::Runner::predecessor_clock_when_named_;
  using lpl::Runner::prev_li_;
  using lpl::Runner::recvd_hbs_;
  using lpl::Runner::seedless_generation_;
  using lpl::Runner::server_meeting_lock_;
  using lpl::Runner::should_shutdown_;
  using lpl::Runner::state_;
  using lpl::Runner::tail_link_hash_;
  using lpl::Runner::taking_over_list_;
  using lpl::Runner::uid_by_participant_;
  using lpl::Runner::verified_last_hb_;
};

// Passes every write to the meeting's setter, except that while `refuse` is
// set each chain-link write fails at once, as a write does whose echo never
// came, as does each one from the `refuse_from_link`th tried on while that
// is set, and while `refuse_heartbeats` is set each heartbeat write does.
// Counts the link and heartbeat writes tried, and runs `before_heartbeat`
// once, on the writing thread, just before the next heartbeat write is tried.
class LinkRefusingSetter : public IMeetingValueSetter {
 public:
  explicit LinkRefusingSetter(IMeetingValueSetter& inner) : inner_(inner) {}

  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& me, const std::string& key,
                       const std::vector<std::uint8_t>& value) override;
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& me, const std::string& key,
                       const std::vector<std::uint8_t>& value,
                       const std::vector<std::uint8_t>& old_value,
                       std::int64_t timeout_seconds) override;
  void SetMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                        const MeetingParticipant& me,
                        const std::vector<OutboundMeetingValue>& values) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const MeetingParticipant& me, const std::string& key,
                            const std::vector<std::uint8_t>& value,
                            const std::vector<std::uint8_t>& old_value) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const MeetingParticipant& me, const std::string& key,
                            const std::vector<std::uint8_t>& value) override;
  void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) override;
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::string& key,
                             const std::vector<std::uint8_t>& value) override;
  void Shutdown() override;
  bool IsShutdown() override;

  std::atomic<bool> refuse{false};
  std::atomic<int> link_attempts{0};
  std::atomic<int> refuse_from_link{0};
  std::atomic<bool> refuse_heartbeats{false};
  std::atomic<int> heartbeat_attempts{0};
  // Set before the write's thread starts.
  std::function<void()> before_heartbeat;

 private:
  void heartbeatAttempt();

  IMeetingValueSetter& inner_;
};

class LplLeaderEnv {
 public:
  // One chain link as the host stores it.
  struct StoredLink {
    std::string key;
    client::LPLChainLink link;
  };

  explicit LplLeaderEnv(MeetingType type = MeetingType::MASTER);
  ~LplLeaderEnv();

  // A participant whose key pack is in the meeting values, as the list
  // names it before publishing: by its key-pack hash and device key.
  ParticipantInfoUser KeyedUser(const MeetingParticipant& participant);
  // Such a participant as the leader, with the keys of `device`.
  lpl::LeaderInfo LeaderOf(const MeetingParticipant& participant, const DeviceKey& device);
  // A runner of this meeting that leads as `li` on `ctx` (which carries the
  // leader's device key), driven by the test alone: its worker is stopped
  // from the start. A worker would take a pass whenever the shared clock
  // moves on, and a write it left waiting for its echo on the clock would
  // hold the runner's shutdown up for ever.
  std::unique_ptr<OpenRunner> LeadingRunner(const lpl::LeaderInfo& li,
                                            const std::shared_ptr<Context>& ctx);
  // `n` such participants, numbered from `first`.
  std::vector<ParticipantInfoUser> KeyedUsers(int n, int first = 0);
  // Adds to the changes the next broadcast publishes.
  void AddPending(const std::vector<ParticipantInfoUser>& users);

  // One broadcast on a worker, its failure rethrown here.
  void Broadcast(lpl::BroadcastCoalesceMode mode = lpl::BroadcastCoalesceMode::Auto);
  void BroadcastOn(const std::shared_ptr<Context>& ctx,
                   lpl::BroadcastCoalesceMode mode = lpl::BroadcastCoalesceMode::Auto);

  // Every chain link written so far, in writing order, each inflated and
  // parsed.
  std::vector<StoredLink> WrittenLinks() const;
  // The heartbeat the host stores now.
  client::LPLHeartbeat StoredHeartbeat() const;
  // A heartbeat of `data` as B's broadcast finishes its own: B's key pack,
  // B's clock in the annex, the annex digest, B's signature over the
  // binding of its leadership.
  client::LPLHeartbeat SignedByB(const client::LPLHeartbeatData& data) const;
  // The signature checks with B's device key over the binding of B's
  // leadership and the heartbeat's data.
  bool SignatureVerifies(const client::LPLHeartbeat& heartbeat);
  // Stops the worker for good; the runner stays usable for the test's own
  // broadcasts, which then wait on the clock undisturbed.
  void StopWorker();
  // Runs `work` on a worker while the host's meeting-value answers are
  // pumped and the clock moves a second on whenever somebody waits on it:
  // for writes whose echo never comes. B's worker is stopped first, as
  // StopWorker stops it.
  void RunWithClock(const std::function<void()>& work);

  PkpTestEnv env;
  const MeetingDesc meeting;
  DeviceKey device_b = DeviceKey::KeyGen();
  const std::shared_ptr<Context> worker_ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  AckingMeetingValueSetter setter{&env.app, &env.ja, &env.user.clock, &env.user.logger};
  LinkRefusingSetter links_setter{setter};
  EchoToSetter echo{setter, worker_ctx, env.meeting};
  RecordingSelfIdentityCallback self_identity;
  RecordingHeartbeatListener listener;
  std::shared_ptr<RecordingMediaCrypto> media_crypto = std::make_shared<RecordingMediaCrypto>();
  // The host's main thread: its meeting-value answers and queued tasks
  // (board reads among them).
  HeartbeatPump pump{[this] {
                       env.ja.Pump(env.main_ctx);
                       env.user.manager.ExecuteQueue(env.main_ctx, false);
                     },
                     {&env.user.clock}};
  lpl::LeaderInfo leader;
  std::unique_ptr<OpenRunner> runner;

 private:
  // The runner LeadingRunner makes, its worker stalled as B's is.
  std::unique_ptr<OpenRunner> stalledRunner(const lpl::LeaderInfo& li,
                                            const std::shared_ptr<Context>& ctx);
};

}  // namespace jexobase::testing
