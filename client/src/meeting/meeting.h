#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_desc.h"
#include "api/meeting_key.h"
#include "api/meeting_option_type.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_info_user.h"
#include "api/participant_left_reason.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/heartbeat_failure_server_reason.h"
#include "core/labeling_logger.h"
#include "meeting/departure_box_check.h"
#include "meeting/feature_flags.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/i_rekeyer.h"
#include "meeting/key_numbering.h"
#include "meeting/lpl.h"
#include "meeting/meeting_object_app.h"
#include "meeting/mkc.h"
#include "meeting/paced_budget.h"
#include "meeting/pkp_poster.h"
#include "meeting/pkps.h"
#include "meeting/ratchet.h"
#include "raradiver/v1/events.pb.h"
#include "runtime/async_value.h"
#include "runtime/contextified.h"
#include "runtime/empty.h"
#include "runtime/meeting_owner.h"
#include "runtime/timed_dispatch.h"
#include "runtime/worker_thread.h"
#include "zududur/cpp/curve25519_key_pair.h"

namespace client {
class MeetingLockRejection;
class MeetingRejectionRequest;
class ParticipantKeyPackMapping;
}  // namespace client

namespace jexobase {

class ClientException;
class Context;
class GlobalContext;
class IdentityPoster;
class IJexoMeetingApp;
class IMeetingFinder;
class IMeetingValueSetter;
class LeftListSyncer;
class MediaCryptoLog;
class RekeyController;
class SecretKeySeed;
class SecretKeySeeds;

namespace aesgcm {
class E2EEMeetingCrypto;
}  // namespace aesgcm

// The engine of one end-to-end-encrypted meeting on this device. It owns
// every per-meeting component, decides when each is made, started and
// stopped, tracks the leader, and turns leader changes into the set-up work
// of a leader or a follower. The host reaches it through MeetingAdapter on
// its main thread; everything that may block runs on the meeting worker.
//
// Lock order: the list runner's lock and the key manager's before
// leader_mu_, leader_mu_ before joined_mu_; neither is held across a call
// that may wait (leader_mu_ is held across the queueing of a seed box and
// the counting of a key made only).
class Meeting : public Contextified,
                public IRekeyer,
                public lpl::IHeartbeatListener,
                public LabelingLogger {
 public:
  // The bytes of one meeting-seed item, without its version byte.
  struct StagedMessage {
    std::vector<std::uint8_t> bytes;
  };

  // ---- lifecycle and leadership
  // None of the pointers is owned; all outlive the meeting.
  Meeting(GlobalContext* gctx, IJexoMeetingApp* app, IMeetingFinder* meeting_finder,
          MeetingDesc desc);
  ~Meeting() override;
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  void Join(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me);
  void Leave(const std::shared_ptr<Context>& ctx);
  // Leave for good, for an owner whose objects (host adapter, manager,
  // logger) are about to go: a later Join is refused, and the media crypto,
  // which the host may keep longer, logs nowhere from now on.
  void Retire(const std::shared_ptr<Context>& ctx);
  // The host let go of the meeting and may free its app once this returns,
  // from any thread: nothing more of the meeting reaches the app, though
  // its threads run on until the meeting goes. Never waits for them.
  void HostReleased(const std::shared_ptr<Context>& ctx);
  // Whether the meeting can never be joined again: it was left, retired, or
  // its Join failed.
  bool LeftForGood();
  bool joined();
  // How many meetings are alive in the process.
  static std::size_t LiveCount();
  // How many seed boxes wait for a leader change; read once the meeting is
  // left (its worker, which alone touches them, has stopped).
  std::size_t StagedSeedCount() const { return staged_seeds_.size(); }
  // The app this object's work names in every task, event and read it
  // makes (null when the host gave none).
  IJexoMeetingApp* WorkApp() const { return app_; }
  void SetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader);
  void SetMeetingOption(const std::shared_ptr<Context>& ctx, MeetingOptionType option, bool value);
  void OnParticipantJoin(const std::shared_ptr<Context>& ctx,
                         const MeetingParticipant& participant);
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                         ParticipantLeftReason reason);
  void OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                  const MeetingParticipant& participant);
  ParticipantInfo GetParticipantInfo(const std::shared_ptr<Context>& ctx);
  std::vector<ParticipantInfoUser> GetKeyedParticipants();
  std::string GetLeaderSecurityCode(const std::shared_ptr<Context>& ctx);
  std::shared_ptr<aesgcm::E2EEMeetingCrypto> GetE2EEMeetingCrypto();
  void InitiateMCMCryptoSession(const std::shared_ptr<Context>& ctx, std::uint64_t session_id);
  void EndMCMCryptoSession(const std::shared_ptr<Context>& ctx, std::uint64_t session_id);
  void SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx, bool share_attestation,
                                      bool show_email, bool show_name);
  MeetingDesc GetMeetingDesc() const;
  MeetingParticipant GetMe();
  UserID GetMeUserID() const;
  RekeyController* GetRekeyController() const;
  // What the list keeps across leader changes; while joined.
  lpl::Runner::KeptCounts ListKeptCountsForTests();

  // From the rekey controller: the host hears of the error at its next
  // Heartbeat.
  void OnJexobaseError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) override;
  // From the runner.
  void OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& reason,
                          const std::vector<HeartbeatFailureServerReason>& server_reasons) override;
  void OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                             const MeetingParticipant& participant) override;
  // Reads the seed boxes posted to this participant from the board again,
  // on the meeting's worker, one read queued at a time.
  void OnDepartureListed(const std::shared_ptr<Context>& ctx) override;
  void OnListedGenerationWithoutSeed(const std::shared_ptr<Context>& ctx,
                                     std::uint32_t generation) override;
  // Settles the boxes of the keys the list passed in both schemes'
  // numbering (the runner's thread reads none of the worker's flags), and
  // answers whether the seed held of the listed key is another's than the
  // leader's.
  bool OnListedGeneration(std::uint32_t generation, const MeetingParticipant& leader) override;
  // Heard by the test builds' box check as a departure the host reports.
  void OnDeparturesVerified(const std::vector<MeetingParticipant::MapKey>& gone) override;

  // Hands a new generation and its switch delay to the runner, which tells
  // the media crypto and the host; false, after logging why, when the
  // leader's list did not take it.
  bool NotifyKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                         const std::chrono::milliseconds& delay);
  // The participant's entry as its verified key pack gives it, else one with
  // the user id the runner knows and empty key fields.
  ParticipantInfoUser toParticipantInfoUser(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& participant);

  // ---- intake
  // Host main thread; the work runs on the meeting worker. Payloads come
  // without their version byte.
  int OnBulletinBoardPost(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                          const std::string& category, const std::vector<std::uint8_t>& payload);
  void OnBulletinBoardItemsReady(const std::shared_ptr<Context>& ctx, const std::string& category);
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                             const std::vector<std::uint8_t>& value);
  void OnMeetingValueDeleted(const std::shared_ptr<Context>& ctx, const std::string& key);

  // ---- rekeying
  void Rekey(const std::shared_ptr<Context>& ctx) override;

  // ---- locks and rejections
  // Host main thread only.
  void SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked);
  void SyncMeetingLockServerState(const std::shared_ptr<Context>& ctx, bool locked);

  // ---- key access
  MeetingKey getMeetingKey(const std::shared_ptr<Context>& ctx, std::uint32_t generation);
  // The media crypto took a key and decrypts from `generation` on: the seed
  // store of the meeting's scheme forgets what nobody can ask for any more.
  void mediaDecryptsFrom(std::uint32_t generation);
  MeetingKey GetMeetingKey(const std::shared_ptr<Context>& ctx, std::uint32_t generation);
  std::uint32_t GetLatestMeetingKeyGeneration();
  MeetingKey GetPairwiseMeetingKey(const std::shared_ptr<Context>& ctx,
                                   const MeetingParticipant& participant);
  ErrorOrResult<std::nullptr_t> ExtractMeetingKeyFromMCMMessage(const std::shared_ptr<Context>& ctx,
                                                                MeetingKey& key,
                                                                std::uint32_t& generation,
                                                                std::uint64_t& delay_ms,
                                                                const std::string& message);
  ErrorOrResult<std::uint32_t> EncryptForConfMgr(const std::shared_ptr<Context>& ctx,
                                                 std::string& out, const std::string& payload,
                                                 const std::string& sender_id,
                                                 std::uint32_t session_selector,
                                                 const std::optional<MeetingParticipant>& peer);
  bool DecryptForConfMgr(const std::shared_ptr<Context>& ctx, std::string& out,
                         const std::string& package, const std::string& sender_id,
                         std::uint32_t session_selector, const std::uint32_t& generation,
                         const std::optional<MeetingParticipant>& peer);

 private:
  // ---- lifecycle and leadership
  // Join's components, each made anew.
  void makeComponents(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me);
  // Ends every thread and timer of the meeting; once.
  void stopComponents(const std::shared_ptr<Context>& ctx);
  // Once nothing of the instance runs, the marks that held its late work
  // back (in the host adapter and the task queue) go, with that work. Never
  // throws: an owner object that cannot be reached keeps its mark.
  // A Join failed part way: the instance goes back to the meeting object it
  // took it from, so that the end that follows touches only this one's lives.
  void giveBackInstance(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me);
  void forgetInstance(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me);
  // A leave or release whose wait for the meeting's host calls on other
  // threads ran out: it tells the host at the error level, for it returns
  // with one still under way.
  void reportCallLeftRunning(const std::shared_ptr<Context>& ctx, const char* operation);
  void doSetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader);
  // Task A of a leader change.
  void prepareFeatureFlags(const std::shared_ptr<Context>& ctx, bool am_leader,
                           const MeetingParticipant& leader);
  // Task B of a leader change.
  void setUpForLeader(const std::shared_ptr<Context>& ctx, bool am_leader,
                      const MeetingParticipant& me, const MeetingParticipant& leader);
  // Settles the feature flags once, `leader` as a leader does; a follower
  // that cannot settle yet is called again at the next "ff" or seed box.
  // `boxed_generation` is the generation a seed box of the leader's names,
  // 0 for none.
  void exchangeFeatureFlagsOnce(const std::shared_ptr<Context>& ctx, bool leader,
                                std::uint32_t boxed_generation = 0);
  // Whether the stored "ff" and the leader's signed values settled this
  // meeting's flags; writes them as the leader.
  bool settleFeatureFlags(const std::shared_ptr<Context>& ctx, bool leader,
                          std::uint32_t boxed_generation);
  void onFeatureFlagsReady();

  MeetingParticipant getLeaderOrBust();
  std::optional<MeetingParticipant> getLeaderMaybe();
  MeetingParticipant getMe();
  // A leader is known and it is me.
  bool isLeader();
  // A leader is known and it is p.
  bool IsLeader(const MeetingParticipant& p);
  // I am the leader and p is not.
  bool checkMeLeader(const MeetingParticipant& p);
  // A leader other than me is known and p is it.
  bool checkThemLeader(const MeetingParticipant& p);
  // The same tests with leader_mu_ held.
  bool isLeaderLocked() const;
  bool checkMeLeaderLocked(const MeetingParticipant& p) const;
  bool checkThemLeaderLocked(const MeetingParticipant& p) const;
  // One lead of this device's, as the host named it: every leader change
  // the host names ends it, one naming this device again included. A
  // keying pass makes its key and boxes it under the lead it began under.
  struct Lead {
    std::uint64_t named_at = 0;
  };
  // The lead this device holds now; none while another leads or none is
  // named.
  std::optional<Lead> heldLead();
  // Whether this device still holds `lead`; logs, at Info, that `what` is
  // not done when it does not.
  bool leads(const std::shared_ptr<Context>& ctx, const Lead& lead, const std::string& what);
  bool leadsLocked(const Lead& lead) const;
  // Whether this device still holds `lead`, as the check the runner asks
  // right before it announces this device's own key of `generation`, and
  // the runner's word that it took that key; the seed store keeps the key
  // across the lead change from then on, if the lead still holds, once a
  // box of it is handed out too. It must not outlive the pass.
  lpl::Runner::OwnKeyLead announcesUnderLead(const Lead& lead, std::uint32_t generation);
  // Tells both seed stores, under leader_mu_, what shares the full key this
  // device made or ends its lead: only the store of the meeting's scheme
  // holds one, and the scheme may not be settled yet at a lead change.
  template <typename Tell>
  void tellSeedStoresLocked(const Tell& tell) {
    tell(seed_bag_);
    if (seeds_) tell(*seeds_);
  }
  // The same for a key manager, which counts the key it made in the lead by
  // it (writeUnderLead); it must not outlive the pass.
  IMeetingKeyManager::StillLeads keysUnderLead(const Lead& lead);
  // The same for a newcomer's ratchet step, which is refused too while a
  // departure waits for the key that removes it: the departed derives every
  // step of the key it holds.
  IMeetingKeyManager::StillLeads stepsUnderLead(const Lead& lead);
  // Runs `write`, which must not wait, under the lock every leader change
  // takes, while this device holds `lead`; whether it ran.
  bool writeUnderLead(const Lead& lead, const std::function<void()>& write);
  // Tells the host's OnJexobaseError of `error` as news of this meeting,
  // which its leave ends: at once on the main thread, else at the host's
  // next Heartbeat. Every error of the meeting goes through here.
  void tellHostError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error);

  void setJoined(bool joined);
  // Reads joined_ and clears it in one step, and marks the meeting left;
  // when it was joined, the leave is under way until its ends are done.
  bool isJoinedAndLeave();
  // Whether the meeting still holds its instance: joined, or its leave has
  // not yet ended the instance (it may run on another thread). The host's
  // release cuts such a meeting off from its app.
  bool holdsInstance();
  // InternalError 2/186 "not joined" unless joined.
  void checkJoined();

  // ---- intake
  // The newest staged seeds kept; older ones are dropped.
  static constexpr std::size_t kMaxStagedSeeds = 64;
  // Every key but "mkg" and those of chain links may name a key pack.
  static bool probablyPKPMeetingValue(const std::string& key);
  // A follower's move to `generation`, a ratchet step, when its seed is held
  // here or steps from one that is; whether it moved. Worker thread.
  bool followStepHeld(const std::shared_ptr<Context>& ctx, std::uint32_t generation);
  void handleBulletinBoardPost(const std::shared_ptr<Context>& ctx,
                               const MeetingParticipant& sender, const std::string& category,
                               const std::vector<std::uint8_t>& payload);
  void handleMeetingSeedPost(const std::shared_ptr<Context>& ctx,
                             const std::vector<std::uint8_t>& payload);
  void handleMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                                 const std::vector<std::uint8_t>& value);
  // Keeps the seed for the next leader change, dropping the oldest beyond
  // kMaxStagedSeeds.
  void stageSeed(const std::shared_ptr<Context>& ctx, const std::vector<std::uint8_t>& payload);

  // ---- rekeying
  // pkp_post_result_, read under leader_mu_; null before the first leader.
  std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>> ownKeyPackPost();
  // Hands a key this device made as leader to the runner, which announces
  // it only while this device holds `lead`; a failure to hand it over is
  // logged and counts as refused.
  lpl::Runner::OwnKey announceOwnKey(const std::shared_ptr<Context>& ctx, const Lead& lead,
                                     std::uint32_t generation, std::chrono::milliseconds delay);
  // The error a pass that made no new key ends with; the host hears of the
  // first of a run of such passes.
  ClientException rekeyMadeNoKey(const std::shared_ptr<Context>& ctx, const std::string& why);
  // Takes the departed participants off the participant list.
  void removeDeparted(const std::shared_ptr<Context>& ctx,
                      const std::vector<MeetingParticipant>& to_remove);
  // False, with the host told, when this device's key is not the one the
  // participant list knows for me.
  bool ownDeviceKeyUnchanged(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me);
  // Sends the leader's refusal to a participant whose keying failed and
  // queues the telemetry event of `type` about `uid` and `meeting_user_id`;
  // its own failures are only logged.
  void rejectUnkeyable(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                       const MeetingParticipant& me, raradiver::v1::UnexpectedErrorTyp type,
                       const UserID& uid, const MeetingUserID& meeting_user_id);
  // A mapping author's key pack for a rekey pass, or why the author is
  // refused.
  struct MappedKeyPack {
    const ParticipantKeyPacks::PKP* pkp = nullptr;
    std::exception_ptr refusal;
  };
  // The key packs of the mapping items' authors, `me` skipped; a read the
  // host fails fails them all (HostReadFailed), refusing nobody.
  std::vector<MappedKeyPack> mappedKeyPacks(const std::shared_ptr<Context>& ctx,
                                            const std::vector<BulletinBoardItem>& items,
                                            const std::vector<BulletinBoardItem>& on_board,
                                            const MeetingParticipant& me);
  // Whether `author`'s mapping to the pack of `user` was refused for good
  // before and the list still refuses it: a kick the list no longer holds,
  // or a leave a rejoin undid, admits the pack again.
  bool refusedBefore(const MeetingParticipant& author, const ParticipantInfoUser& user);
  void rememberIfRefusedForGood(const MeetingParticipant& author, const ParticipantInfoUser& user);
  // Gives back `author`'s refusal when it is still the one of `pkp_hash`.
  void forgetRefusal(const MeetingParticipant::MapKey& author, const std::string& pkp_hash);
  // Gives back the refusals the list no longer refuses for good (a kick or
  // a departure it let go): what is kept never outgrows what the list keeps.
  void forgetRefusalsTheListLetGo();
  // Drops the items, and their packs, whose mapping was refused before.
  void dropRefusedBefore(std::vector<BulletinBoardItem>& items, std::vector<MappedKeyPack>& packs);
  // The key pack of `latest`'s author: the one a mapping item in its name on
  // the board maps that verifies as its own; else the newest one's refusal.
  const ParticipantKeyPacks::PKP& ownKeyPack(const std::shared_ptr<Context>& ctx,
                                             const BulletinBoardItem& latest,
                                             const std::vector<BulletinBoardItem>& on_board);
  // Registers one participant's key-pack mapping item: its verified pack.
  const ParticipantKeyPacks::PKP& mappedKeyPack(const std::shared_ptr<Context>& ctx,
                                                const BulletinBoardItem& item);
  // Seals `seed` for `recipient` and queues the box, while this device
  // holds `lead`; false, with nothing written, once the lead is gone.
  bool boxMKForParticipantLocked(const std::shared_ptr<Context>& ctx, const Lead& lead,
                                 const MeetingParticipant& recipient,
                                 const ParticipantKeyPacks::PKP& pkp, const SecretKeySeed& seed,
                                 const MeetingKeyChallenger::Challenges& challenges,
                                 bool use_at_once);

  // ---- seed intake
  // The newest kMaxStagedSeeds seed boxes the board keeps for this
  // participant, each taken as if delivered; what fails is logged.
  void rereadSeedBoxes(const std::shared_ptr<Context>& ctx);
  // After a reading of the boxes again: a list naming this device keyed
  // under `generation`, whose key it holds no seed of, asks the leader to
  // box it again (MeetingKeyChallenger::OnUnboxedListedKey).
  void askForUnboxedKey(const std::shared_ptr<Context>& ctx, std::uint32_t generation);
  // Tells both schemes' numbering of a list naming `generation`; who sealed
  // the seed held of its key, when taken before any list named it.
  std::optional<MeetingParticipant> listedInBothNumberings(std::uint32_t generation);
  // How a seed box reached this device: delivered (or staged) as the leader
  // posted it, or read back from the board, where every box the leader ever
  // posted to it stays, each with the challenge of its day; the newest of
  // those read back is the leader's latest box to it, which a lost delivery
  // may have kept from it.
  enum class SeedBoxArrival { kDelivered, kReadBackNewest, kReadBack };
  // Opens and takes one seed box. Only the leader's latest box that carries
  // none of this device's challenges has it post a fresh one, for the leader
  // to box it again (MeetingKeyChallenger::OnRefusedBox):
  // an older box read back was sealed with what the store held then, and
  // its refusal says nothing about the store now.
  void onBBMeetingSeed(const std::shared_ptr<Context>& ctx, const std::vector<std::uint8_t>& bytes,
                       SeedBoxArrival arrival);
  void onBBParticipantKeyPackMapping(const std::shared_ptr<Context>& ctx,
                                     const MeetingParticipant& sender,
                                     const client::ParticipantKeyPackMapping& mapping);
  // The key pack `sender`'s mapping names, or null when this device's host
  // read failed: the full pass started then keys `sender`.
  const PKP* mappedKeyPackOrRekeyAll(const std::shared_ptr<Context>& ctx,
                                     const MeetingParticipant& sender,
                                     const client::ParticipantKeyPackMapping& mapping);
  // What `sender`'s keying lacks is this device's to get: a full rekey
  // keys it, reading each again.
  void rekeyAllLacking(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                       const std::string& lacking, const std::exception& e);

  // ---- challenges
  // A participant's challenge changed in the store. This device's own is
  // checked against what it posted; as leader, the latest seed boxed to a
  // recipient is boxed again under each challenge of the recipient's it was
  // not boxed under yet, within a budget that refills with time. Worker
  // thread.
  void onChallengeChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                          const std::vector<std::uint8_t>& value);
  // Boxes the latest seed to the recipient of `key` again under the
  // challenge last seen, now or once the budget allows.
  void boxAgain(const std::shared_ptr<Context>& ctx, const std::string& key);
  // The leader's latest box to `recipient`, for boxing it again.
  void rememberBox(const Lead& lead, const MeetingParticipant& recipient, const SecretKeySeed& seed,
                   const MeetingKeyChallenger::Challenge& challenge, bool use_at_once);
  // Every key this device's seed stores hold, for the departure box check.
  std::vector<SecretKeySeed> keysHeld() const;

  // ---- locks and rejections
  void sendMeetingRejection(const std::shared_ptr<Context>& ctx,
                            const MeetingParticipant& participant);
  void onBBMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& sender,
                                const client::MeetingLockRejection& rejection);
  void onBBMeetingRejection(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                            const client::MeetingRejectionRequest& request);

  // ---- key access
  // The leader the host names, empty when it cannot be had.
  lpl::LeaderInfo getLeaderInfo(const std::shared_ptr<Context>& ctx);

  // ---- members, in construction order
  std::shared_ptr<AsyncValueWriter<Empty>> ff_ready_writer_;
  MeetingFeatureFlags feature_flags_;
  std::shared_ptr<AsyncValueReader<Empty>> ff_ready_;
  // Null when the host gave no app. Declared before every part that names
  // it, so that it outlives them.
  const std::unique_ptr<MeetingObjectApp> object_app_;
  // What every part of the meeting is given as its app: this object's own
  // face of the host's app.
  IJexoMeetingApp* const app_;
  IMeetingFinder* meeting_finder_;
  WorkerThread worker_;
  TimedDispatch timed_dispatch_;
  // Only the meeting worker touches it.
  std::deque<StagedMessage> staged_seeds_;
  // The leader's latest box to each recipient, by the recipient's challenge
  // key: what it sealed, under which challenges it boxed that key so far,
  // and what boxing it again may still cost.
  static PacedBudget reboxBudget();
  struct LatestBox {
    Lead lead;
    MeetingParticipant recipient;
    std::shared_ptr<const SecretKeySeed> seed;
    // The latest last; a few at most.
    std::deque<MeetingKeyChallenger::Challenge> boxed_under;
    bool use_at_once = false;
    // The recipient's challenge as last seen changed, and whether a box
    // again under it waits for the budget.
    MeetingKeyChallenger::Challenge seen;
    bool rebox_pending = false;
    PacedBudget reboxes = reboxBudget();
    // Whether the seed was boxed under `challenge` already.
    bool BoxedUnder(const MeetingKeyChallenger::Challenge& challenge) const;
  };
  std::mutex latest_boxes_mu_;
  std::map<std::string, LatestBox> latest_boxes_;
  // The key pack of each author whose mapping the list refused for good: a
  // copy carried again costs no key step, no challenge read and no
  // rejection, in the intake and in every full pass, however long ago the
  // board let the mapping go. An author maps one key pack only, so there is
  // one entry per author the list refuses for good, kicked or left with
  // that pack; each is given back once the list no longer refuses it, and
  // no read, partial or not, and no copy a seat carries adds one. A kicked
  // user's every later attendance is refused too, so the entries are capped
  // as the list caps its own records: beyond kRefusalsKept, the one given
  // back is the one refused longest ago of the same user's, so that one
  // user's attendances never push out another's refusal. The intake and the
  // rekey thread share it.
  struct RefusedMapping {
    ParticipantInfoUser user;
    // The order it was refused in.
    std::uint64_t refused_as = 0;
  };
  static constexpr std::size_t kRefusalsKept = lpl::State::kDefaultCapacity;
  std::mutex refused_mappings_mu_;
  std::map<MeetingParticipant::MapKey, RefusedMapping> refused_mappings_;
  std::uint64_t refusals_made_ = 0;
  // The mappings each author on the board holds that did not verify as its
  // own, each by what its verdict depends on (the pack it names), kept while
  // they are on the board and the author has no pack verified. Only the
  // rekey thread touches it.
  std::map<MeetingParticipant::MapKey, std::set<std::string>> refused_verdicts_;
  std::mutex joined_mu_;
  bool joined_ = false;
  // Guarded by joined_mu_: set for good once the meeting was left.
  bool left_ = false;
  // Guarded by joined_mu_: a leave has cleared joined_ and not yet ended
  // the instance.
  bool leaving_ = false;
  std::unique_ptr<LeftListSyncer> left_list_syncer_;
  std::unique_ptr<RekeyController> rekey_ctl_;
  // Only the rekey thread touches it: whether the host heard that the
  // passes since the last good one made no new key.
  bool rekey_failure_told_ = false;
  std::unique_ptr<lpl::Runner> lpl_;
  // Made by the first leader change, which then posts the key pack into it
  // without the lock.
  std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>> pkp_post_result_;
  // Guards leader_, leader_changes_, pkp_post_result_ and every read of me_.
  std::mutex leader_mu_;
  std::optional<MeetingParticipant> leader_;
  // How many leader changes the host named.
  std::uint64_t leader_changes_ = 0;
  MeetingParticipant me_;
  MeetingDesc desc_;
  // This object's claim on its instance's marks: a newer meeting that joins
  // the same instance takes them over, and this one's end then leaves them.
  // Its work keeps this object's own life there, named by its app.
  const MeetingOwner owner_ = MeetingOwner::Next(app_);
  Curve25519KeyPair ephemeral_key_;
  std::unique_ptr<IMeetingValueSetter> mv_setter_;
  std::unique_ptr<ParticipantKeyPackPoster> pkp_poster_;
  std::unique_ptr<IdentityPoster> id_poster_;
  std::unique_ptr<ParticipantKeyPacks> pkps_;
  // What the media crypto logs through: the meeting's logger until the
  // meeting is retired or destroyed, nothing after.
  std::shared_ptr<MediaCryptoLog> media_log_;
  std::shared_ptr<aesgcm::E2EEMeetingCrypto> e2ee_crypto_;
  std::unique_ptr<SecretKeySeeds> seeds_;
  SecretKeySeedBag seed_bag_;
  // Each scheme's numbering counts in its own keys: a ratcheting meeting's
  // full keys, a legacy meeting's single generations.
  KeyNumbering key_numbering_{full_key_span};
  KeyNumbering legacy_numbering_{legacy_key_span};
  DepartureBoxCheck departure_box_check_;
  std::once_flag ff_once_;
  std::unique_ptr<IMeetingKeyManager> mk_manager_;
  std::unique_ptr<MeetingKeyChallenger> mk_challenger_;
  std::atomic<bool> ff_exchange_started_{false};
  // A read of the seed boxes waits on the meeting's worker.
  std::atomic<bool> seed_reread_queued_{false};
};

}  // namespace jexobase
