#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/participant_info.h"
#include "api/participant_info_user.h"
#include "api/participant_left_reason.h"
#include "api/user_id.h"
#include "client/meeting.pb.h"
#include "core/heartbeat_exception.h"
#include "core/labeling_logger.h"
#include "meeting/elapsed_time_checker.h"
#include "meeting/host_read_failed.h"
#include "meeting/listed_key_check.h"
#include "meeting/lpl_chain_links.h"
#include "meeting/lpl_keyed_places.h"
#include "meeting/lpl_mksender.h"
#include "meeting/lpl_opic.h"
#include "meeting/lpl_own_heartbeats.h"
#include "meeting/lpl_resolved_key_packs.h"
#include "meeting/lpl_state.h"
#include "meeting/outbound_meeting_value.h"
#include "meeting/pkp.h"
#include "meeting/pkp_verify_mode.h"
#include "runtime/async_value.h"
#include "runtime/contextified.h"
#include "runtime/empty.h"
#include "runtime/thread.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase {

class Context;
class GlobalContext;
class IJexoMeetingApp;
class IMeetingFinder;
class IMeetingValueSetter;
class MeetingFeatureFlags;
class ParticipantKeyPacks;

namespace aesgcm {
class E2EEMeetingCrypto;
}

namespace identity {
class ISelfIdentityCallback;
}

namespace lpl {

// The context value that marks a bootstrap's own work; a broadcast made
// under it skips the breakout-room check.
inline const std::string kBootstrapCtxKey = "bootstrapctxkey";

// Who leads the meeting, with the keys its key pack vouches for. A
// default-constructed one means that no leader is known.
struct LeaderInfo {
  LeaderInfo() = default;
  // Sets all three optionals; the security code is that of the signing key.
  LeaderInfo(ParticipantInfoUser leader, jexobox::encryption::asymmetric::PublicKey encryption_key,
             jexobox::signing::PublicKey signing_key);

  ParticipantInfoUser leader;
  std::optional<jexobox::encryption::asymmetric::PublicKey> encryption_key;
  std::optional<jexobox::signing::PublicKey> signing_key;
  std::optional<std::string> security_code;
};

// How a leader broadcast treats the chain: Force starts a new chain holding
// the whole list, Auto only on every coalesce period.
enum class BroadcastCoalesceMode : int { Auto = 0, Force = 1 };

// Whether heartbeat verification compares the leader's monotonic timestamp
// with the local clock (bootstraps skip it: the heartbeat may be old).
enum class MonotonicTimestampOptions : int { Check = 0, Skip = 1 };

// How the runner reports to its meeting.
class IHeartbeatListener {
 public:
  virtual ~IHeartbeatListener() = default;
  // Leader heartbeats kept failing (or a leader change was refused): the
  // meeting cannot go on.
  virtual void OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& reason,
                                  const std::vector<HeartbeatFailureServerReason>& reasons) = 0;
  virtual void OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                                     const MeetingParticipant& participant) = 0;
  // The leader's verified list names a key generation beyond every seed
  // this follower holds, a later step of the key in use than it took, or
  // names this follower keyed while it holds none: the leader's seed box,
  // or the notices that named the step, may have been lost on the way.
  // Called on "lpl_worker" without the runner's lock; waits for nothing.
  virtual void OnListedGenerationWithoutSeed(const std::shared_ptr<Context>& ctx,
                                             std::uint32_t generation) = 0;
  // A follower took `leader`'s verified list naming key generation
  // `generation`; true when the seed it holds of that key is no box of
  // `leader`'s, but one another sealed before any list named the key: as
  // good as none. Called on "lpl_worker" under the runner's lock: takes no
  // lock but one of its own that nothing holds while calling the runner.
  virtual bool OnListedGeneration(std::uint32_t generation, const MeetingParticipant& leader) = 0;
  // This leader's list queued a departure no host reported, one its
  // predecessor's list records: the lead's next key, which removes it, is
  // wanted as for a departure the host reports. Called without the
  // runner's lock.
  virtual void OnDepartureListed(const std::shared_ptr<Context>& ctx) = 0;
  // A verified list this device took records `gone` departed, each a member
  // of the list it held before: from here on this device knows of it as of
  // a departure the host reports. Called on "lpl_worker" under the runner's
  // lock: takes no lock but the seed stores'.
  virtual void OnDeparturesVerified(const std::vector<MeetingParticipant::MapKey>& gone) = 0;
};

// What a follower's list was when it signed a lock request: the tail
// signed against (none right after a leader change, until the new
// leader's first heartbeat) and its version.
struct LockRequestBasis {
  std::string tail;
  std::uint32_t version = 0;
};

// The leader participant list engine of one meeting. Its thread
// "lpl_worker" publishes the list as hash-chained links and signed
// heartbeats while this device leads, checks the leader's heartbeats while
// it follows, and gives up on the meeting when heartbeats keep failing.
class Runner : public Contextified, public LabelingLogger {
 public:
  // A heartbeat and the SHA-256 of its canonical hash input.
  class verifiedLastHeartbeatInfo {
   public:
    explicit verifiedLastHeartbeatInfo(const client::LPLHeartbeat& hb);
    client::LPLHeartbeat get_hb() const { return hb_; }
    std::array<uint8_t, 32> get_hash() const { return hash_; }
    friend bool operator==(const verifiedLastHeartbeatInfo& a, const verifiedLastHeartbeatInfo& b) {
      return a.hash_ == b.hash_;
    }

   private:
    client::LPLHeartbeat hb_;
    std::array<uint8_t, 32> hash_;
  };

  // A departure a playback found: the user as it left and the key pack its
  // keyed entry named. A chain update records its departures only when its
  // list is committed.
  struct Departure {
    ParticipantInfoUser user;
    std::string key_pack_hash;
    bool kicked = false;
  };

  // A departure that waits until the meeting key has moved on, and when it
  // was queued (monotonic nanoseconds).
  struct removeParticipantInfo {
    ParticipantInfoUser user;
    std::uint32_t generation = 0;
    std::int64_t queued_at = 0;
    ParticipantLeftReason reason = ParticipantLeftReason_Removed;
  };

  // The steps of one key a follower keeps queued at most: a leader that
  // steps again before its list names the step before has each listed
  // with its own switch delay, and steps anybody named ("mkg") cost a
  // bounded queue.
  static constexpr std::size_t kQueuedStepsPerKey = 4;
  // A key generation a follower holds back until a verified heartbeat
  // announces it: when it was queued (monotonic nanoseconds), the switch
  // delay it came with, and how many more wake-ups may read the store for
  // the announcement of its latest naming.
  struct keyNotifyInfo {
    static constexpr int kLooksPerNaming = 3;
    std::uint32_t generation = 0;
    std::int64_t queued_at = 0;
    std::int64_t delay_ms = 0;
    int looks_left = kLooksPerNaming;
  };

  // Who asked for a lock change: this device's host or a co-host, the
  // server's lock state, a predecessor through a heartbeat it signed before
  // the lead moved, or anybody while an earlier leader led.
  enum class LockWord { kOwn, kServer, kPredecessor, kEarlierLead };

  // A lock request this participant posted and waits to see applied, with
  // the number of worker checks since it was posted.
  struct pendingMeetingLockRequest {
    client::MeetingLockRequest request;
    std::uint64_t checks = 0;
    // The leader asked; none for a leader's own request while it takes its
    // list over.
    std::optional<MeetingParticipant::MapKey> asked_of;
    // Who asked; a request still waiting when the lead moves becomes a
    // word of the earlier leadership.
    LockWord word = LockWord::kOwn;
    // The follower's list when it signed the request; none for one asked of
    // nobody.
    LockRequestBasis basis;
    // Retries signed at the tail the one before was signed at: the leader's
    // list has not moved, so it refused them.
    std::uint64_t same_tail_retries = 0;
  };

  // ---- construction and loop ----

  // Starts "lpl_worker"; the self-identity callback only reaches the
  // participant-information sender.
  Runner(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
         const MeetingFeatureFlags* feature_flags, IJexoMeetingApp* app,
         std::shared_ptr<aesgcm::E2EEMeetingCrypto> media_crypto, ParticipantKeyPacks* pkps,
         IMeetingValueSetter* meeting_value_setter, IHeartbeatListener* heartbeat_listener,
         IMeetingFinder* meeting_finder, identity::ISelfIdentityCallback* self_identity_callback,
         const MeetingParticipant& me, const MeetingDesc& meeting_desc);
  // Shuts down first when the owner has not.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // What the runner keeps across leader changes, counted for tests that
  // watch it stay bounded over long runs.
  struct KeptCounts {
    // The list a lead was taken over from, the key made past it once given
    // up, and the successor's keys boxed since.
    std::size_t leads_taken_over = 0;
    std::size_t own_keys_over = 0;
    std::size_t boxed_over_own = 0;
    std::size_t key_notices = 0;
    std::size_t removals_queued = 0;
    std::size_t departures_heard = 0;
    std::size_t own_heartbeats = 0;
    std::size_t queued_heartbeats = 0;
    // Kept by the meeting that owns the runner: attendances whose mapping
    // the list refused for good, and recipients of the leader's latest box.
    std::size_t refused_mappings = 0;
    std::size_t latest_boxes = 0;
  };
  KeptCounts KeptCountsForTests();
  // Test hooks; the runner's own do nothing.
  virtual void fulfillStatePromiseForTests();
  virtual void pushToAsyncQueueForTests(const std::shared_ptr<Context>& ctx);
  // The hash text naming a chain link (the link itself is not used).
  virtual std::string createTail(client::LPLChainLink& link,
                                 const std::array<uint8_t, 32>& hash) const;
  // The device key's signature over the heartbeat material.
  virtual jexobox::signing::DetachedSig signHeartbeat(
      const std::shared_ptr<Context>& ctx, const client::LPLHeartbeatSigMaterial& material) const;
  // Test hook; false here.
  virtual bool isWorkerLoopStalled();

  ParticipantInfo GetParticipantInfo(const std::shared_ptr<Context>& ctx);
  std::optional<UserID> UIDForParticipant(const std::shared_ptr<Context>& ctx,
                                          const MeetingParticipant& p);

  // ---- leadership, heartbeats, key rotation and shutdown ----

  // The leader the host now names. The one it named before becomes the
  // previous leader, whose list a new leader may take over and whose last
  // heartbeat a follower may start from: nobody else's. Worker thread only.
  void OnLeaderChange(const std::shared_ptr<Context>& ctx, const LeaderInfo& next);
  // Resolved once the runner has bootstrapped as leader or follower.
  std::shared_ptr<AsyncValueReader<Empty>> GetBootstrapStatus() const;
  // A heartbeat the leader wrote, queued for a follower's worker; a leader
  // takes from it at most its predecessor's lock. Worker thread only.
  void OnLPLHeartbeat(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb);
  // A changed "hb" value as the host delivered it: anybody may write it, so
  // one that is no heartbeat is dropped here. Worker thread only.
  void OnLPLHeartbeatValue(const std::shared_ptr<Context>& ctx,
                           const std::vector<std::uint8_t>& value);
  std::size_t NumQueuedHeartbeats();
  // A new meeting key generation, switching after delay. Worker thread only.
  // False when the leader's list does not take it: a generation it already
  // passed, or one whose key the media crypto cannot give.
  bool OnKeyRotation(const std::shared_ptr<Context>& ctx, const std::uint32_t& generation,
                     const std::chrono::milliseconds& delay);
  // What became of a key this device made as leader.
  enum class OwnKey { kAnnounced, kRefused, kNotLeading };
  // The lead a key this device made was made under, as the list asks it.
  struct OwnKeyLead {
    // Whether that lead still holds, asked before the list takes the key.
    std::function<bool()> holds;
    // The list took the key, nothing more refusing it: called once, after
    // the media crypto has its key and never for a key refused.
    std::function<void()> took;
  };
  // A key this device made as leader: announced as OnKeyRotation announces
  // a leader's, once the host's newest leader change is applied, and only
  // while this device leads the list and `lead.holds()`, both judged under
  // the lock every leader change takes. A key of a lead since gone is
  // neither announced nor queued as a follower's: no list of the leader
  // that follows announces it. Worker thread only.
  OwnKey OnOwnKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                          std::chrono::milliseconds delay, const OwnKeyLead& lead);
  // A box of the leader's replaced the seed held of `generation`: when the
  // key in use is of it (its step or a later one), the media crypto, the
  // conference manager and the host hear that key again, at once, or they
  // would keep the one it replaced. Worker thread only.
  void OnKeyReplaced(const std::shared_ptr<Context>& ctx, std::uint32_t generation);
  // The leader's box brought a seed of `generation`, held here before
  // (`seed_held`) or not. Whether it is the first box since the lead moved
  // of a key the successor may name in place of those the lead that ended
  // made (ownKeyOverLocked), with a seed of the successor's: a list naming
  // it then moves the media crypto back, so it counts even when its seed
  // was held, if that seed predates the lead that ended. Worker thread
  // only.
  bool OnLeadersSeed(const std::shared_ptr<Context>& ctx, std::uint32_t generation, bool seed_held);
  // The leader has published the latest generation it started.
  bool ShouldRekeyOnRosterChange(const std::shared_ptr<Context>& ctx);
  // The host's lock flag. Worker thread only.
  void OnServerMeetingLockChanged(const std::shared_ptr<Context>& ctx, bool locked);
  void InitiateMCMCryptoSession(const std::shared_ptr<Context>& ctx, const std::uint64_t& id);
  void EndMCMCryptoSession(const std::shared_ptr<Context>& ctx, const std::uint64_t& id);
  void OnIdentitySharingToken(const std::shared_ptr<Context>& ctx, const MeetingParticipant& p);
  void OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx);
  // Stops "lpl_worker" and the participant-information sender; once. Never
  // from "lpl_worker" itself.
  void Shutdown(const std::shared_ptr<Context>& ctx);

  // ---- membership ----

  // Admits the user to the next list, or refuses it (kicked, or new while
  // the meeting is locked) with InternalError 7004. Worker thread only.
  void AddKeyedParticipant(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user);
  // The same for a member this leader boxes a key: once `user` is admitted,
  // `box`, which must not wait, writes its box under the list's lock and
  // says whether it did, and only a box written lists the member. Whether
  // the box was written.
  bool AddKeyedParticipant(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user,
                           const std::function<bool()>& box);
  // Refuses `user` as AddKeyedParticipant would, before any key is spent
  // on it; changes nothing when it may join. Worker thread only.
  void CheckAdmission(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user);
  // Whether no later change of the list can admit `user`: it is kicked, or
  // comes back with the key pack it left with.
  bool RefusedForGood(const ParticipantInfoUser& user);
  // Whether `user` is keyed, and not departing, under the very key pack it
  // names: a mapping of it carried again is no newcomer's and keys nothing.
  // Any thread.
  bool KeyedUnderPack(const ParticipantInfoUser& user);
  // Queue a departure until the meeting key moves on. Worker thread only.
  void RemoveParticipant(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user,
                         ParticipantLeftReason reason);
  void RemoveParticipantByMapKey(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant::MapKey& key,
                                 ParticipantLeftReason reason);
  bool IsQueuedForRemoval(const std::shared_ptr<Context>& ctx, const MeetingParticipant& p);
  // A departure the host reports takes effect on the thread that reports
  // it, before the rekey loop is woken: from here on the participant is
  // admitted to no list and boxed no key, and its removal counts from the
  // generation in force now, however late the worker queues it. Any thread.
  void HearDeparture(const MeetingParticipant& p);
  // Whether the host reported `p` gone and the key that removes it is
  // still to come. Any thread.
  bool DepartureHeard(const MeetingParticipant& p);
  // Whether a departure heard or queued still waits for the key that
  // removes it: a ratchet step made meanwhile is one the departed derives
  // from the key it holds. Any thread; takes no lock, so that a key's count
  // under the meeting's leader lock can ask it.
  bool AwaitsKeyForDeparture() const;
  // True while this participant is in no list it follows yet, or waits for
  // the leader to apply a lock request it posted: the only times a leader's
  // refusal answers anything it asked. Worker thread only.
  bool AwaitsLeadersAnswer(const std::shared_ptr<Context>& ctx);
  // A link of the leader's current chain that went from the store leaves
  // every newcomer short of the list: the leader writes its chain again,
  // whole, at its next pass. Worker thread only.
  void OnLinkDeleted(const std::shared_ptr<Context>& ctx, const std::string& key);
  // Whether the store holds a link of the leader's current chain other
  // than as the leader wrote it (deleted, or spoiled by anybody who may
  // write): a follower could then never read the list again, so the
  // broadcast writes the chain again, whole. The links are read in one
  // host call, with the lock released; a read the host failed proves
  // nothing.
  bool ownChainSpoiledLocked(const std::shared_ptr<Context>& ctx,
                             std::unique_lock<std::mutex>& lock);
  void DrainRemovalQueue(const std::shared_ptr<Context>& ctx);
  // Remembers the device key and the key pack a user left with.
  void trackLeftUserDeviceKey(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user,
                              const std::string& key_pack_hash);
  // Remembers that a user was kicked.
  void trackKickedUser(const ParticipantInfoUser& user);
  // What a departure a list recorded tells: its kick or the key pack it
  // left with.
  void trackDeparture(const std::shared_ptr<Context>& ctx, const Departure& departure);
  std::vector<ParticipantInfoUser> GetKeyedParticipants();
  std::uint32_t GetMkSeqno();
  // The newest generation named by the list or by a heartbeat of its
  // leader's that this runner took: the one value on generations nobody but
  // a leader can move. A heartbeat refused by any check moves it no more
  // than the list.
  std::uint32_t SignedGeneration();
  void InitializeMe(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& user);
  // Worker thread only; InternalError 2 for a participant in no list.
  void OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                  const ParticipantInfoUser& user);

  // ---- broadcast ----

  client::LPLBinding PopulateLPLBinding(const LeaderInfo& li) const;
  // "lpl_" and the first 20 characters; HeartbeatException (reason 5) for a
  // shorter text.
  static std::string linkKey(const std::string& hash_text);

  // ---- lock ----

  // Worker thread only: as leader changes the lock, otherwise asks the
  // leader.
  void SetMeetingLock(const std::shared_ptr<Context>& ctx, bool lock);
  // Worker thread only: the leader applies a verified request.
  void HandleMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                const ParticipantInfoUser& author,
                                const client::MeetingLockRequest& request);

  // ---- conversion ----

  // InternalError 1/83 when the user left from this hardware with another
  // device key.
  void CheckDeviceKey(const std::shared_ptr<Context>& ctx, const UserID& uid,
                      const std::string& hardware_id, const EdDSAPublicKeyHex& key);
  // ClientException 1/151 when p is not in the published keyed list.
  PKP::Hash GetKeyedParticipantPKPHash(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& p);

 protected:
  // ---- construction and loop ----

  void workerLoop();
  // The work of one pass after its wake-up, every failure counted; false
  // when the pass only applied a leader change or no leader is known.
  bool runPassLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // The stored heartbeat unless this follower passed it already; none when
  // the store holds none that reads.
  std::optional<client::LPLHeartbeat> unverifiedStoredHeartbeatLocked(
      const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // A wake-up between due passes. A follower that holds a key no verified
  // heartbeat announced yet would, were the notice of the announcing
  // heartbeat lost, open no media under it until its next due pass: it
  // reads the store at the wake-ups that follow each naming of the key
  // (kLooksPerNaming), by when the leader that made it has listed it.
  // Anybody can name a step of a key held here ("mkg"), and one nobody
  // lists stays queued: so it costs a few reads a naming, never one at
  // every wake-up while it waits. Nothing newer there is no missed
  // heartbeat, and a value refused here counts no failure.
  void lookForAnnouncementLocked(const std::shared_ptr<Context>& ctx,
                                 std::unique_lock<std::mutex>& lock);
  // Tells the host once of heartbeats failing past the give-up's bound;
  // true when the loop must end (a refused leader change) after a pass that
  // failed or did work.
  bool giveUpLocked(const std::shared_ptr<Context>& ctx);
  // Tells the listener of a listed generation without a seed, with the
  // lock released.
  void reportSeedlessGenerationLocked(const std::shared_ptr<Context>& ctx,
                                      std::unique_lock<std::mutex>& lock);
  std::shared_ptr<State> getNext();
  bool hasPendingSetLeaderLocked() const;
  bool hasPendingHbLocked() const;
  // Whether `hb` is the heartbeat this runner verified and applied last.
  bool heartbeatAppliedLocked(const client::LPLHeartbeat& hb) const;
  // Whether `hb` is a step of the leader's chain this follower passed
  // already: the one applied last, or one the leader signed at or behind
  // the chain's reference. However it came, delivered or read from the
  // store, it is no news.
  bool passedAlreadyLocked(const client::LPLHeartbeat& hb) const;
  // Whether a queued heartbeat may still move the leader's chain: one a
  // store read gives way to.
  bool queuedMayMoveChainLocked() const;
  // The one rule for what waits in the heartbeat queue, whoever writes
  // "hb": before any leader is known only the newest. Otherwise a heartbeat
  // waits until its pass only if a leader it may be judged against signed
  // it (the known or the previous leader for a follower, the predecessor
  // for a take-over) and it is ahead both of the one waiting before it and
  // of the newest verified for that leader; any other waits only until the
  // next arrives, which takes its place; so does a follower's heartbeat of
  // its predecessor's alone, and a take-over's until the predecessor's
  // next. A follower's heartbeat of its leader's waits only until the
  // leader's next (supersedeTheLeadersQueuedLocked). So a follower's queue
  // holds an unread head, its leader's newest and one more, and a
  // take-over's the predecessor's newest and one more, however long the
  // host fails a read and however many anybody else writes, writes back or
  // the leader signs.
  void queueHeartbeatLocked(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb);
  // For a follower, `arriving`, its leader's and ahead of what it verified,
  // takes the place of every heartbeat of the leader's queued before it but
  // an unread head: a list is a whole membership, and the newest holds every
  // link of those signed before it, the departures they record among them.
  // When the superseded ones chained on each other up to `arriving`, it
  // chains on where the oldest of them did (chained_over_).
  void supersedeTheLeadersQueuedLocked(const client::LPLHeartbeat& arriving);
  // The previous heartbeat's hash `hb` is judged by in the chain: its own,
  // or, for one that superseded the queued heartbeats it chains over, the
  // one the oldest of them named.
  std::string previousHeartbeatHashLocked(const client::LPLHeartbeat& hb) const;
  // Whether `hb`, waiting at position `before` of the queue, is a leader's
  // heartbeat ahead of the one waiting before it and of what was verified.
  bool newLeadersHeartbeatLocked(const client::LPLHeartbeat& hb, std::size_t before) const;
  // The predecessor whose list `hb` is, as the queue judges it: the previous
  // leader, or, for a take-over, the lead before a predecessor that showed
  // this device no list too, which the take-over goes on from; none for
  // anybody else's.
  const LeaderInfo* predecessorSigningLocked(const client::LPLHeartbeat& hb) const;
  // Whether `hb`, which `signer` signed, is ahead of every heartbeat
  // verified here that `signer` signed (the verified last one and a
  // take-over's predecessor's) and, for a follower, of the counter its
  // check asks of `signer`'s heartbeats.
  bool aheadOfVerifiedLocked(const LeaderInfo& signer, const client::LPLHeartbeat& hb) const;
  bool followersCounterAheadLocked(const LeaderInfo& signer, const client::LPLHeartbeat& hb) const;
  // Whether `waiting` may stay queued as `arriving` is queued after it: a
  // heartbeat its predecessor alone signed not for a follower, and for a
  // device taking the lead over not once the predecessor signed a later one.
  bool predecessorsHeartbeatMayWaitLocked(const client::LPLHeartbeat& waiting,
                                          const client::LPLHeartbeat& arriving) const;
  // The newest heartbeat waiting in the queue that `signer` signed.
  std::optional<client::LPLHeartbeat> newestQueuedOfLocked(const LeaderInfo& signer) const;
  // Of `held`, the newest heartbeat `signer` signed; none when it signed
  // none of them.
  const client::LPLHeartbeat* newestSignedBy(
      const LeaderInfo& signer, const std::vector<const client::LPLHeartbeat*>& held) const;
  bool hasPendingLink() const;
  // What ends the worker's wait: a leader change, a queued heartbeat or a
  // forced heartbeat unless the loop is stalled, and always a shutdown.
  bool wakePredicateLocked();
  void logStatesLocked(const std::shared_ptr<Context>& ctx, const std::string& title);

  // ---- leadership, heartbeats, key rotation and shutdown ----

  void setLeaderInfoLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  void bootstrapLeader(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // Counts a write the leader's take-over failed (a link or the heartbeat)
  // as a failed pass; anything else counts nothing.
  void countTakeOverWriteFailureLocked(const std::shared_ptr<Context>& ctx,
                                       const std::exception& e);
  // Takes the previous leader's list over and publishes it; its chain's
  // links are deleted once this lead's first heartbeat is written.
  void bootstrapLeaderInitAndBroadcast(const std::shared_ptr<Context>& ctx,
                                       std::unique_lock<std::mutex>& lock);
  void bootstrapFollower(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // Checks hb against the verified last heartbeat and records it; a break
  // is thrown and records nothing. The leader's own heartbeats name the one
  // it recorded, so they never break.
  void verifyHeartbeatPrevHash(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb);
  // What the previous-hash check makes of hb: the record and tolerance to
  // keep from now on. Changes nothing itself, so that a follower records
  // only heartbeats whose signature verified.
  struct HeartbeatChainStep {
    std::optional<verifiedLastHeartbeatInfo> record;
    std::uint64_t failures_left = 0;
    // hb does not chain on from the record: the chain starts again at hb,
    // which a follower records only once it holds in every other way.
    bool restarts = false;
    // Set when no tolerance was left: the break to report, even when the
    // chain starts again at hb.
    std::optional<std::string> broken{};
    // The generation hb names, signed once hb is taken.
    std::uint32_t generation = 0;
    // A generation hb lists that this follower holds no seed for, reported
    // once hb is taken.
    std::optional<std::uint32_t> seedless_generation{};
    // hb names the record as its previous heartbeat: the leader's next step.
    bool chains_on = false;

    // Throws the break to report, if any.
    void throwIfBroken() const;
  };
  HeartbeatChainStep checkHeartbeatPrevHash(const std::shared_ptr<Context>& ctx,
                                            const client::LPLHeartbeat& hb) const;
  void recordHeartbeatChainStep(HeartbeatChainStep step);
  // For a heartbeat that passed every other check: records its step, and
  // throws its break, if any, once recorded.
  void takeHeartbeatChainStep(HeartbeatChainStep step);
  // For a follower's heartbeat refused only for a list key it lacks: takes
  // its step as the chain's, and its generation as the awaited one.
  void awaitListedKeyLocked(HeartbeatChainStep step, const client::LPLHeartbeat& hb);
  void verifyHeartbeatSig(const LeaderInfo& li, const client::LPLHeartbeat& hb) const;
  // Whether `signer` is somebody and verifyHeartbeatSig accepts `hb` for it.
  bool heartbeatSignedBy(const LeaderInfo& signer, const client::LPLHeartbeat& hb) const;
  // The freshness of hb's counter against the applied state's, and, when hb
  // restarts the chain, against the reference it would replace.
  void checkHeartbeatCounter(const LeaderInfo& li, const client::LPLHeartbeat& hb,
                             bool restarts) const;
  // Every check of hb that needs no link: its chain step, signature,
  // counter and generations. Records nothing: the step is the caller's to
  // record once hb is taken.
  HeartbeatChainStep verifyHeartbeat(const std::shared_ptr<Context>& ctx, const LeaderInfo& li,
                                     const client::LPLHeartbeat& hb);
  // The key sequence hb names against the applied one and, for a follower,
  // against the generation in use. Returns the listed generation when this
  // follower holds no seed for it, for hb's taking to report.
  std::optional<std::uint32_t> checkHeartbeatGenerations(const std::shared_ptr<Context>& ctx,
                                                         const client::LPLHeartbeat& hb);
  ChainLinks verifyAndApplyHeartbeat(const std::shared_ptr<Context>& ctx, const LeaderInfo& li,
                                     const client::LPLHeartbeat& hb,
                                     MonotonicTimestampOptions options,
                                     std::unique_lock<std::mutex>& lock);
  void onHeartbeatException(const std::shared_ptr<Context>& ctx, const HeartbeatException& e);
  std::vector<std::string> fetchBreakoutRoomParentDeviceKeys(const std::shared_ptr<Context>& ctx);
  // The chain: links fetched from the tail back to the last applied one,
  // each checked against the hash that led to it, then played back onto
  // `state` and `uids` (working copies the caller commits), the departures
  // found added to `departures` for the caller to record at its commit.
  // Reads the value under linkKey(hash), inflates it and parses it into
  // `link`, unchecked.
  void fetchLink(const std::shared_ptr<Context>& ctx, const MeetingParticipant& requester,
                 const LeaderInfo& leader, const std::string& hash, client::LPLChainLink& link);
  void verifyLink(const std::shared_ptr<Context>& ctx, const client::LPLChainLink& link,
                  const std::string& hash) const;
  // The links from `tail_hash` back to the applied list's tail.
  void fetchAndVerifyChain(const std::shared_ptr<Context>& ctx, ChainLinks& links,
                           const MeetingParticipant& requester, const LeaderInfo& leader,
                           const std::string& tail_hash, std::unique_lock<std::mutex>& lock);
  // The same back to `applied_tail`, the tail of a list at `applied_version`.
  void fetchAndVerifyChain(const std::shared_ptr<Context>& ctx, ChainLinks& links,
                           const MeetingParticipant& requester, const LeaderInfo& leader,
                           const std::string& tail_hash, const std::string& applied_tail,
                           std::uint32_t applied_version, std::unique_lock<std::mutex>& lock);
  // Applies to `state`, whose tail is `applied_tail`, the links from
  // `tail_hash` back to it.
  ChainLinks verifyAndApplyChainUpdateWithMutables(
      const std::shared_ptr<Context>& ctx, State& state, State::UIDByParticipant& uids,
      std::vector<Departure>& departures, std::vector<PKP>& key_packs, const LeaderInfo& leader,
      const std::string& tail_hash, const std::string& applied_tail,
      std::unique_lock<std::mutex>& lock);
  // The key packs of the links' keyed members, checked as `mode` says and
  // resolved together, or one by one when that fails, up to the first that
  // cannot be had. Makes host reads: called with the lock released, so it
  // reads nothing of the runner.
  ResolvedKeyPacks prepopulatePKPHashes(const std::shared_ptr<Context>& ctx,
                                        const ChainLinks& links, PKPVerifyMode mode);
  // The heartbeat a bootstrap starts from, unchecked: the one verified last
  // or the stored one, or a newer one held; throws when the store cannot be
  // read, and, for a follower, when it holds no heartbeat. Nothing when a
  // take-over finds none to start from.
  std::optional<client::LPLHeartbeat> getLastHeartbeatForBootstrap(
      const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // The "hb" value, read with the lock released and retried while the
  // store holds nothing; empty when it still holds nothing; throws when the
  // store cannot be read.
  std::vector<std::uint8_t> fetchHeartbeatForBootstrap(const std::shared_ptr<Context>& ctx,
                                                       std::unique_lock<std::mutex>& lock);
  // The take-over's reads of the predecessor's list, the one it starts from
  // (once, into `applied`: the links it applied) and the stored one; false
  // while the store could not be read, to be read again.
  bool readThePredecessorsListLocked(const std::shared_ptr<Context>& ctx,
                                     const LeaderInfo& predecessor,
                                     std::optional<ChainLinks>& applied,
                                     std::unique_lock<std::mutex>& lock);
  // Whether the take-over read no list of another predecessor's, and so
  // starts from this device's own.
  bool startsFromItsOwnListLocked(const LeaderInfo& predecessor,
                                  const std::optional<ChainLinks>& applied) const;
  // What judging the queued heartbeats came to: whether each was taken
  // from the queue, and whether one's list had a departure queued.
  struct LateHeartbeats {
    bool drained = true;
    bool departed = false;
  };
  // A new leader's judgement of the heartbeats queued, each taken from the
  // queue, in the take-over (`applied`: what it took over) or after it
  // (nothing); not drained, the rest left queued, at one whose list the host
  // failed to read, which waits for the next wake-up.
  LateHeartbeats takeTheLateHeartbeatsLocked(const std::shared_ptr<Context>& ctx,
                                             const LeaderInfo& predecessor,
                                             std::optional<ChainLinks>& applied,
                                             std::unique_lock<std::mutex>& lock);
  // Once the take-over has ended: the queued heartbeats judged for the
  // predecessor's departures and lock, and the next key asked for when one
  // was queued.
  void takeThePredecessorsLateListsLocked(const std::shared_ptr<Context>& ctx,
                                          std::unique_lock<std::mutex>& lock);
  // `hb`, whose list the host failed to read (HostReadFailed), goes back to
  // the queue's head and waits there for the next wake-up.
  void waitForTheNextWakeUpLocked(client::LPLHeartbeat hb);
  // Whether a predecessor's list waits unread at a leader's queue head: no
  // key is made (awaitLeaderChangeAppliedLocked) nor stepped
  // (departure_awaits_key_) meanwhile, as in the take-over.
  void unreadListHoldsKeysLocked(bool holds);
  // At a read of the predecessor's list that the host failed, in the
  // take-over or after it: whether the host has failed such reads for as
  // long as they may hold this lead's keys, counted from the first failure
  // in the lead, which the first call marks. The list is then read no more.
  bool unreadListGivenUpLocked(const std::shared_ptr<Context>& ctx);
  // The links of the predecessor's list `hb` applied as the one taken over;
  // none when it is not the predecessor's or does not verify; nothing when
  // the host failed a read of it, of a link or of a key pack
  // (HostReadFailed), as the list is then unread, not absent.
  std::optional<ChainLinks> applyThePredecessorsListLocked(const std::shared_ptr<Context>& ctx,
                                                           const LeaderInfo& predecessor,
                                                           const client::LPLHeartbeat& hb,
                                                           std::unique_lock<std::mutex>& lock);
  // Queues for removal each member of the list taken over whom the stored
  // "hb" of the predecessor's lead, newer than that list, records gone;
  // false when the store could not be read.
  bool queueDeparturesOfTheStoredListLocked(const std::shared_ptr<Context>& ctx,
                                            const LeaderInfo& predecessor,
                                            std::unique_lock<std::mutex>& lock);
  // Queues for removal each member of the list taken over whom `hb`
  // records gone, when the predecessor signed it in its lead, newer than
  // that list: stored or delivered, the one rule for its departures; true
  // when it queued one; nothing when the host failed a read of the list (a
  // link, a key pack), which is then to be read again.
  std::optional<bool> queueDeparturesOfThePredecessorsListLocked(
      const std::shared_ptr<Context>& ctx, const LeaderInfo& predecessor,
      const client::LPLHeartbeat& hb, std::unique_lock<std::mutex>& lock);
  // When the predecessor's clock dates a list in its lead: from the list
  // taken over to the naming of this leader. Nothing when no verified list
  // of the predecessor's and the naming's time tell.
  struct PredecessorsLead {
    std::int64_t taken_over_at;
    std::int64_t named_at;
  };
  std::optional<PredecessorsLead> predecessorsLeadLocked(const LeaderInfo& predecessor) const;
  // The heartbeat the store holds now, unchecked, read once with the lock
  // released and a short deadline, a take-over's as long as any read's;
  // nothing when the store holds none or the read fails or goes unanswered,
  // except in a take-over or a follower's read, whose failed read throws.
  std::optional<client::LPLHeartbeat> readStoredHeartbeat(const std::shared_ptr<Context>& ctx,
                                                          std::unique_lock<std::mutex>& lock);
  // The heartbeat a stored "hb" value holds; nothing when it is empty or
  // not one.
  std::optional<client::LPLHeartbeat> heartbeatOfStoredValue(
      const std::shared_ptr<Context>& ctx, const std::vector<std::uint8_t>& value) const;
  // The stored "hb" value as it is, read with the lock already released and
  // the same deadline; empty when there is none or the leader's read fails;
  // a failed read throws in a take-over, a bootstrap or a follower (as
  // HostReadFailed there: the host's failure is no silence of the leader).
  std::vector<std::uint8_t> readStoredHeartbeatValue(const std::shared_ptr<Context>& ctx,
                                                     const MeetingParticipant& me);
  // The key pack that hb names as its leader's. It may have to be polled for
  // from the host: looked up with the lock released.
  PKP heartbeatKeyPack(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb,
                       PKPVerifyMode mode, std::unique_lock<std::mutex>& lock);
  // Releases the held-back rotation of hb_gen, the listed generation, and
  // drops those below it; those above it wait.
  void notifyKeyGenerationFromHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                              const std::uint32_t& hb_gen);
  // Whether a follower's rotation of the generation changes nothing: its
  // key reached the media crypto, it waits queued, or it is a step below
  // the one the list names, which no list will name.
  bool rotationChangesNothingLocked(std::uint32_t generation) const;
  // A queued rotation named again is looked for again at the wake-ups that
  // follow (lookForAnnouncementLocked): the naming may be the leader's own,
  // after somebody else named the same step first.
  void lookAgainForLocked(std::uint32_t generation);
  // A later step of the key in use that no verified list names yet.
  bool unlistedStepOfKeyInUseLocked(std::uint32_t generation) const;
  // Whether this follower has the key of a generation a list names: released
  // at or past it, or queued for it.
  bool holdsGenerationLocked(std::uint32_t generation) const;
  // Before a step of a key is queued: drops the earliest queued steps of
  // that key past kQueuedStepsPerKey - 1, so that the queue holds a few
  // steps a key.
  void boundQueuedStepsOfKeyLocked(const std::shared_ptr<Context>& ctx, std::uint32_t generation);
  // Whether a leader's signature vouches for the generation in use: a box
  // names its generation unsigned, and one further ahead of every generation
  // a leader signed (the applied list's included) than a list may lag it is
  // no key a leader made yet. Only a vouched one judges a list or numbers a
  // new leader's.
  bool inUseGenerationSignedLocked() const;
  bool leftWithKeyPack(const ParticipantInfoUser& user);
  bool kickedBefore(const ParticipantInfoUser& user);
  // Whether this device does not know the key pack a departed participant
  // left with: a device that mapped its seat holds it to that one pack, and
  // one that knows the departure only from a list cannot tell the pack it
  // left with from another, so no pack of it is a new join.
  bool leftPackUnknownLocked(const ParticipantInfoUser& user);
  // A lead ended, this device's or another's: a key that lead made past the
  // list it took over from, as this device verified it, is one the
  // successor may never have heard of (it may have taken over from an
  // older list), and the successor's lists may name an older key in its
  // place.
  void leadEndedLocked(const std::shared_ptr<Context>& ctx);
  // Moves every link the lead that ended stored, or took over, to
  // ended_lead_link_keys_, and deletes those of a list it did not finish.
  void linksOfTheEndedLeadLocked(const std::shared_ptr<Context>& ctx);
  // Deletes ended_lead_link_keys_ once `walked`, the links of a verified
  // heartbeat of another leader's in a lead after the successor's, reached
  // its chain's start; none of them.
  void deleteEndedLeadLinksLocked(const std::shared_ptr<Context>& ctx, const ChainLinks& walked);
  // Records in verified_chains_ the links of `walked`, read from a heartbeat
  // `writer` signed, that name `writer` as their leader: a walk that failed
  // part-way read them as surely as a whole one.
  void recordVerifiedLinksLocked(const std::shared_ptr<Context>& ctx, const LeaderInfo& writer,
                                 const ChainLinks& walked);
  // The keys of verified_chains_ whose writer the list held records gone,
  // taken out of it.
  std::vector<std::string> takeGoneWritersLinksLocked();
  // A lead taken over: the media crypto goes back to the key of the list
  // this leader publishes from a key past it, which that list does not name.
  void encryptWithTheListedKeyLocked(const std::shared_ptr<Context>& ctx);
  struct LeadTakenOver {
    std::uint32_t generation;
    // The departures listed by then: any listed later holds its key.
    std::uint32_t departures;
  };
  // The list applied here as a lead starts from it: its key, and the
  // departures listed when that key was, so that a departure listed again
  // by a lead that went on from an older list still counts for that lead.
  LeadTakenOver leadTakenOverNowLocked() const;
  // The departures a list counts, and those the applied list counts.
  static std::uint32_t departuresListed(const State& list);
  std::uint32_t departuresListedLocked() const;
  // A list is applied here, or this device published it as leader: it
  // keeps what its key was listed with.
  void keyListedLocked(const State& list);
  // The one gate of that rule: whether a key of the successor's may still
  // come at `generation`, which only its box brings. Up to the newest key
  // the lead that ended made (this device's own, if it led), itself
  // included: the successor may have made its own of that generation with
  // another seed. Above what both hold as the successor does, and at or
  // past the key of the list that lead took over from: a box below it is
  // one of a lead before, carried again.
  bool ownKeyOverLocked(std::uint32_t generation) const;
  // The list a successor's lists must reach: behind a key made in a lead
  // given up, only the list that lead took over from (raised to each key of
  // the successor's followed since); else the list applied.
  std::uint32_t successorsListFloorLocked() const;
  // Whether the successor boxed a seed of `generation`'s key since the lead
  // moved.
  bool boxedOverOwnLocked(std::uint32_t generation) const;
  // Whether the media crypto moves back to `generation`, which a verified
  // list names: at or below such a key and the one in use (at the same
  // generation, to the successor's seed of it), and of a key
  // whose seed the successor boxed since, never one made here, which those
  // who left during that lead may hold.
  bool movesBackToLocked(std::uint32_t generation) const;
  // The media crypto took the successor's `generation`: past the key made
  // here, nothing of that lead is left to yield; below it, the lists and
  // keys from here on must follow it.
  void followedSuccessorLocked(std::uint32_t generation);
  // A verified list of the current leader's, not this device: one that
  // names a heartbeat signed here as its previous one shows the list the
  // successor took over from, whose keys up to the one it names the
  // successor holds as they are made here.
  void leadersListVerifiedLocked(const client::LPLHeartbeat& hb);
  // `moving_back`: the generation is at or below the one in use, and the media
  // crypto switches to it at once (movesBackToLocked).
  bool notifyKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                         std::chrono::milliseconds delay, bool moving_back = false);
  static bool isBootstrapCtx(const std::shared_ptr<Context>& ctx);
  // A clone of ctx marked as the bootstrap's own.
  static std::shared_ptr<Context> bootstrapCtx(const std::shared_ptr<Context>& ctx);
  // Fails a bootstrap that can no longer happen.
  void failBootstrapOnShutdown();

  // ---- membership ----

  // Why the list refuses `user`: it is kicked, it is leaving or being
  // kicked, it comes back with the key pack it left with, or the meeting is
  // locked. Nothing when it may join.
  enum class Refusal { kNone, kKicked, kDeparting, kLeftKeyPack, kLocked };
  Refusal admissionRefusalLocked(const ParticipantInfoUser& user);
  // Tells whoever must hear of the refusal, then throws InternalError 7004.
  [[noreturn]] void refuseLocked(const std::shared_ptr<Context>& ctx,
                                 const ParticipantInfoUser& user, Refusal refusal);
  // Returns once no take-over is replacing the list, or at shutdown: the
  // take-over replaces it whole, and a change made to it meanwhile is lost.
  void awaitTakeOverLocked(std::unique_lock<std::mutex>& lock);
  // Returns once the worker has applied the newest leader change, its
  // take-over included, or once it ends (shutdown, a give-up): until then
  // is_leader_ is the role of a leadership the host has ended, or not yet
  // this device's own.
  void awaitLeaderChangeAppliedLocked(std::unique_lock<std::mutex>& lock);
  // OnKeyRotation's judgement; `own_key_lead` is set for a key this
  // device made as leader.
  OwnKey rotate(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                std::chrono::milliseconds delay, const OwnKeyLead* own_key_lead);
  // Tells the listener, then throws InternalError 7004 with message.
  [[noreturn]] void reject_participant(const std::shared_ptr<Context>& ctx,
                                       const ParticipantInfoUser& user, const std::string& message);
  void removeParticipant(const std::shared_ptr<Context>& ctx,
                         const std::optional<ParticipantInfoUser>& user,
                         const MeetingParticipant::MapKey& key, ParticipantLeftReason reason);
  void drainRemovalQueueLocked(const std::shared_ptr<Context>& ctx);
  // Records every queued departure in the list being built, as a take-over
  // does: a departure this device's host reported is in the first list it
  // publishes.
  void listQueuedDeparturesLocked(const std::shared_ptr<Context>& ctx);
  // Records one departure in the list being built, unless the list holds it.
  void listDepartureLocked(const std::shared_ptr<Context>& ctx,
                           const removeParticipantInfo& queued);
  bool queuedForRemovalLocked(const MeetingParticipant& p) const;
  // Heard gone from the host, whether or not the worker queued it yet.
  bool departingLocked(const MeetingParticipant& p) const;
  void departuresChangedLocked();
  // Tells the meeting of each member of `members` that `after`, a verified
  // list, records gone and `before` did not: the departures that the walk
  // from `before` to `after` newly applied. A left entry kept from before
  // is no news, and one of an attendance keyed again is none either.
  void hearVerifiedDeparturesLocked(const State& members, const State& before, const State& after);
  // Whether `user` may ask for a lock change: keyed in the list or the
  // list being built, and neither queued for removal nor removed from the
  // list being built.
  bool keyedForLockRequestLocked(const ParticipantInfoUser& user);
  // The entry `user` is keyed as in the list being built, or in the list
  // unless the one being built removes it; null when it is in neither.
  const ParticipantInfoUser* keyedEntryLocked(const ParticipantInfoUser& user);
  bool profileUpdateLocked(const ParticipantInfoUser& user);

  // ---- broadcast ----

  // False when the lead moved on while the broadcast read from the host:
  // it then publishes nothing, in nobody's name.
  bool broadcast(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                 BroadcastCoalesceMode mode);
  bool shouldCoalesce() const;
  // Whether a broadcast in `mode` that creates a link now coalesces.
  bool broadcastCoalesces(BroadcastCoalesceMode mode) const;
  bool shouldCreateLink() const;
  // The meeting values of the left members' key packs, for a leader: of
  // those whose packs this device knows without a read and has not purged
  // already.
  std::vector<std::string> leftPKPKeysLocked(const std::shared_ptr<Context>& ctx);
  // Deletes those of `keys` that the store still holds; whether it read and
  // deleted them all. Reads from the host: called with the lock released.
  bool purgeLeftPKPs(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me,
                     const std::vector<std::string>& keys);
  void deleteMeetingValues(const std::shared_ptr<Context>& ctx,
                           const std::vector<std::string>& keys);
  void deleteMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me,
                           const std::vector<std::string>& keys);
  void verifyBreakoutRoomParticipants(const std::shared_ptr<Context>& ctx, const State& state);
  // Steps of a broadcast: the links of next_ (applied to state_), the signed
  // heartbeat, and the writes, made without the lock. A coalesce names in
  // `left_pkp_keys` the key packs of the left members, purged with the writes.
  std::vector<OutboundMeetingValue> createLinksLocked(const std::shared_ptr<Context>& ctx,
                                                      BroadcastCoalesceMode mode,
                                                      std::vector<std::string>& left_pkp_keys);
  client::LPLHeartbeat buildHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                            const LeaderInfo& self);
  // Records `links`, all of them in the store now, as this leader's chain;
  // a chain they restart is left to deleteUnnamedLinksLocked.
  void linksWrittenLocked(const std::shared_ptr<Context>& ctx,
                          const std::vector<OutboundMeetingValue>& links, bool new_chain);
  // Deletes the links of the chains no heartbeat names once this leader's
  // latest is written, and those it verified of a writer the list it
  // signed records gone.
  void deleteUnnamedLinksLocked(const std::shared_ptr<Context>& ctx);
  // Writes `links` from index `written` on, once each and in order, without
  // the lock; how many of them are written, all unless a write failed.
  std::size_t postLinks(const std::shared_ptr<Context>& ctx,
                        const std::vector<OutboundMeetingValue>& links, std::size_t written,
                        const MeetingParticipant& me);
  // The links of a list being written, the first `written` of them in the
  // store; when a write failed, written before anything else at the next
  // passes of the lead they were made in, and named by its next heartbeat.
  struct UnwrittenLinks {
    std::vector<OutboundMeetingValue> links;
    std::size_t written = 0;
    bool new_chain = false;
  };
  // Keeps `links` for the next pass, or for the end of the lead; false when
  // the lead moved on while they were written, otherwise throws the pass's
  // failure, counted towards the give-up as any heartbeat failure.
  bool keepUnwrittenLinksLocked(const std::shared_ptr<Context>& ctx, UnwrittenLinks links);
  // Deletes the links of a list whose lead ended before all were written
  // that are in the store.
  void deleteUnfinishedListLocked(const std::shared_ptr<Context>& ctx, const UnwrittenLinks& links);
  // Sets the heartbeat's monotonic time to now, its annex digest, and the
  // signature of `self`, the leader that signs.
  void stampAndSign(const std::shared_ptr<Context>& ctx, client::LPLHeartbeat& heartbeat,
                    const LeaderInfo& self) const;
  // Writes the heartbeat, always these very bytes: a compare-and-set not
  // echoed within a wake-up is followed at once by a plain write of them,
  // unless this device no longer leads. A write reported failed whose
  // heartbeat the store holds all the same (its echo was lost) counts as
  // written; one the host could not read back fails as any write refused,
  // until it has waited unconfirmed long enough to be taken as written.
  // Returns whether the write is known made (false when only taken).
  bool postHeartbeat(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                     const client::LPLHeartbeat& heartbeat,
                     const std::vector<std::uint8_t>& previous_heartbeat, const LeaderInfo& self);
  // What the store holds in place of `heartbeat`'s write reported failed
  // (`written`, its bytes), read back: exactly its bytes, anything else, or
  // nothing the host could read. Anything else restarts the wait before the
  // heartbeat handed may be taken as written. Takes the lock for that.
  enum class StoredCopy { kHeld, kOther, kUnread };
  StoredCopy storedCopyOf(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                          const MeetingParticipant& me, const client::LPLHeartbeat& heartbeat,
                          const std::vector<std::uint8_t>& written);
  // Whether `heartbeat`, the one handed last in this lead, has waited long
  // enough, unconfirmed and never seen refused, to be taken as written.
  bool unconfirmedLongEnoughLocked(const client::LPLHeartbeat& heartbeat) const;
  // What a heartbeat written costs past its write: it becomes the chain's
  // reference and the published list. Only one `known_written` (echoed,
  // read back, or its write answered) ends the failures.
  void heartbeatWrittenLocked(const std::shared_ptr<Context>& ctx,
                              const client::LPLHeartbeat& heartbeat, const State& published,
                              const ParticipantInfoUser& me, bool known_written);
  // Takes `hb`, this leader's own echo, as written when it is the heartbeat
  // last handed to the host and not yet known written.
  void adoptHandedHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                  const client::LPLHeartbeat& hb);
  bool handedHeartbeatIs(const client::LPLHeartbeat& hb) const;
  // Writes the heartbeat given up again, unless its lead ended, which drops
  // it; throws as postHeartbeat does.
  void rewriteGivenUpHeartbeat(const std::shared_ptr<Context>& ctx,
                               std::unique_lock<std::mutex>& lock, const LeaderInfo& self);
  // What the next heartbeat write of this leader compares the store with.
  std::vector<std::uint8_t> previousHeartbeatLocked() const;
  // When the worker stops waiting for a given-up heartbeat's late echo.
  std::optional<std::int64_t> lateEchoDueLocked() const {
    return handed_hb_ ? handed_hb_->late_echo_due : std::nullopt;
  }
  // Whether a refused link or heartbeat write is to be given up (and why,
  // logged); takes the lock for its reads.
  bool linkPostingStopped(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // True once the lead this device took up is no longer its own: it does
  // not lead, or the host named a leader since, this device again included.
  bool leadershipLostLocked() const;

  // ---- lock ----

  // Whether this device and the leader it follows may lock the meeting, as
  // the host told a pass; unset when the pass did not ask.
  struct LockRoles {
    std::optional<bool> me;
    std::optional<bool> leader;
    // The requests made when they were read: a request made while the host
    // was asked is judged by the next pass's roles.
    std::uint64_t lock_requests_made = 0;
  };
  // One pass's lock checks before its heartbeat, and the roles they read.
  // A leader's pending request is applied here; a follower's open request
  // is judged with these roles only once the pass applied its heartbeat and
  // none is queued behind it (checkMeetingLockRequest). Called and returns
  // with mutex_ held, which it releases while the host is asked for roles.
  LockRoles checkMeetingLocks(const std::shared_ptr<Context>& ctx,
                              std::unique_lock<std::mutex>& lock);
  LockRoles readLockRoles(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  client::MeetingLockRequest createMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                                      bool lock);
  client::MeetingLockRequest postMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                                    const LeaderInfo& leader, bool lock);
  void setPendingMeetingLockReqLocked(const std::shared_ptr<Context>& ctx,
                                      const client::MeetingLockRequest& request,
                                      std::optional<MeetingParticipant::MapKey> asked_of,
                                      LockWord word = LockWord::kOwn, LockRequestBasis basis = {});
  // The worker's follower request ends with the first link of the leader it
  // asked, of a version after the request's basis, that changed the lock (a
  // word the leader took: the request's, or a newer one), or that shows the
  // requested state when the request was signed against a tail the leader
  // could verify it at. A list that merely shows the state, made before the
  // request or by a leader that could not verify it, leaves it waiting,
  // signed anew at its retries. The walk went from `walked_from`, where the
  // list showed `locked_before`.
  void retireAnsweredLockRequestLocked(const std::shared_ptr<Context>& ctx,
                                       const LeaderInfo& leader, const ChainLinks& links,
                                       const std::string& walked_from, bool locked_before);
  // The one place a leader's lock state is set, by `word`.
  void setMeetingLockState(const std::shared_ptr<Context>& ctx, bool lock, LockWord word);
  void checkMeetingLockRequest(const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
                               const LockRoles& roles);
  // The leader applies the lock its host or co-host asked for before the
  // list was its own, logged under `caller`'s name: true when there was one.
  bool applyPendingLockAsLeaderLocked(const std::shared_ptr<Context>& ctx, const char* caller);
  // After a heartbeat that published `published` reached the store.
  void lockPublishedLocked(const State& published);
  // On every leader change the worker applies: a lock the list took that
  // no heartbeat published waits again as the pending request, unless a
  // newer one waits already, and the list shows what was published.
  void requeueUnpublishedLockLocked(const std::shared_ptr<Context>& ctx);
  // Applies `lock` to this leader's list, or, while the list is taken over,
  // keeps it as the leader's own pending request.
  void setLockAsLeaderLocked(const std::shared_ptr<Context>& ctx, bool lock,
                             LockWord word = LockWord::kOwn);
  // SetMeetingLock for a lock change `word` asked for; takes mutex_ itself.
  void setMeetingLockFor(const std::shared_ptr<Context>& ctx, bool lock, LockWord word);
  // Whether `word` still outweighs a predecessor's late heartbeat: a host's
  // or co-host's always, the server's only while the server keeps the
  // meeting locked; a predecessor's, or one asked while an earlier leader
  // led, never (the predecessor may have signed later).
  bool lockWordStandsLocked(LockWord word) const;
  // Whether this leadership has taken a lock change anybody but the
  // predecessor asked for, or one waits for it, and that word still
  // stands: a predecessor's late heartbeat then changes the lock no more.
  bool ownLockWordLocked() const;
  // Whether a late heartbeat is not worth judging: judged and found
  // wanting before, or its author has cost this leadership enough.
  bool lateHeartbeatIgnoredLocked(const verifiedLastHeartbeatInfo& hb) const;
  void rememberWantingLateHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                          const verifiedLastHeartbeatInfo& hb);
  // A heartbeat delivered to this leader after it was named: one of its
  // predecessor's, signed and ahead of the newest one this leader judged,
  // is at most the predecessor's request to change the lock, which its
  // tail link carries whatever it signed in between, taken as one only
  // from a host or co-host and while this device still leads. Nothing else
  // of its list is taken; a heartbeat found wanting is not judged again,
  // and a few such end the judging for this leadership. Called and returns
  // with mutex_ held, which it releases for the host's reads.
  void takePredecessorLockLocked(const std::shared_ptr<Context>& ctx,
                                 const client::LPLHeartbeat& hb,
                                 std::unique_lock<std::mutex>& lock);
  void checkServerMeetingLock(const std::shared_ptr<Context>& ctx, const LockRoles& roles);
  void sendMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                const ParticipantInfoUser& user);
  bool shouldRetryMeetingLockRequest() const;

  // ---- conversion ----

  // The conversions under the lock take key packs from the cache only: the
  // packs of the lists a broadcast converts are fetched before, with the
  // lock released, as many as can be had, with those of the members whose
  // entries name no key pack. Of a past member only a device key its entry
  // lacks is read: the list records every departure, the host may keep a
  // departed member's mapping after its pack is deleted, and a read of each
  // would poll for a pack that is gone, more of them the older the meeting.
  // The first read the host failed, if any.
  std::optional<HostReadFailed> fetchBroadcastKeyPacks(const std::shared_ptr<Context>& ctx,
                                                       std::unique_lock<std::mutex>& lock);
  // Takes out of next_ the newcomers whose key packs the cache lacks and
  // returns them: while the host fails to read a pack, the members whose
  // packs were read are listed without waiting for it, and the others wait
  // in next_ for a pass whose read completes.
  std::vector<ParticipantInfoUser> holdBackUnreadNewcomersLocked(
      const std::shared_ptr<Context>& ctx);
  PKP::Hash pkpHashForParticipant(const std::shared_ptr<Context>& ctx,
                                  const ParticipantInfoUser& u);
  std::optional<jexobox::signing::PublicKey> devicePublicKeyForParticipant(
      const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& u);
  void toLPLMember(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& u,
                   client::LPLMember* out);
  void toLPLPastMember(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& u,
                       client::LPLPastMember* out);
  void toStateLocked(const std::shared_ptr<Context>& ctx, const std::shared_ptr<State>& src,
                     client::LPLState* out, bool limit);
  ParticipantInfoUser fromLPLMember(const std::shared_ptr<Context>& ctx,
                                    const client::LPLMember& m);
  ParticipantInfoUser fromLPLPastMember(const std::shared_ptr<Context>& ctx,
                                        const client::LPLPastMember& m);
  // Keyed members whose key packs `resolved` holds are taken from it; those
  // whose entries `places` shows stored as they would be again are skipped.
  // Departures are added to `departures` when it is given, else recorded at
  // once (a list this runner commits as it makes it).
  void fromStateLocked(const std::shared_ptr<Context>& ctx, State& out, const client::LPLState& in,
                       State::UIDByParticipant* uids, ResolvedKeyPacks* resolved = nullptr,
                       KeyedPlaces* places = nullptr, std::vector<Departure>* departures = nullptr);
  // InternalError 1 "no participant key packs" for a runner made without.
  ParticipantKeyPacks& keyPacks() const;
  // The leader checks every key pack it publishes; a follower leaves the
  // signatures to the leader.
  PKPVerifyMode pkpVerifyModeLocked() const;

  // ---- members (guarded by mutex_ unless noted) ----

  bool is_leader_ = false;
  bool pending_set_leader_ = false;
  // Every leader change the host announced, counted as it is queued, and
  // the count when this device last took up the lead: work begun under one
  // leadership publishes nothing once the host has named anybody since,
  // even this device again.
  std::uint64_t leader_changes_ = 0;
  std::uint64_t lead_taken_at_ = 0;
  // A new leader's bootstrap is replacing its list with its predecessor's:
  // a lock set on the list now would be lost, so it waits as the pending
  // request until the list taken over is in place.
  bool taking_over_list_ = false;
  std::shared_ptr<Context> worker_ctx_;
  const MeetingFeatureFlags* feature_flags_;
  IJexoMeetingApp* app_;
  std::mutex mutex_;
  // Waited on and notified through the GlobalContext's IClock. Several
  // threads wait on it at once, each for a condition of its own (the
  // worker's loop, a link write's retry, a drain), so every change wakes
  // them all: one woken alone may be one whose condition did not change.
  std::condition_variable cv_;
  std::unique_ptr<Thread> worker_thread_;
  bool should_shutdown_ = false;
  // The worker loop ended on a refused leader change: nothing reads
  // heartbeats any more.
  bool gave_up_ = false;
  // The host was told of a heartbeat failure that has lasted since; the
  // list still reads and judges heartbeats.
  bool heartbeat_failure_told_ = false;
  // Oldest first.
  std::deque<client::LPLHeartbeat> recvd_hbs_;
  // The heartbeat at the queue's head is one whose list the host failed to
  // read: nothing is judged before the next wake-up, which reads it again,
  // once a wake-up however often anybody delivers a value meanwhile.
  bool head_unread_ = false;
  // Heartbeats that superseded the queued heartbeats of the same leader they
  // chain over, each with the previous heartbeat's hash the oldest of those
  // named. Kept while the leader's heartbeat is yet to be judged: one for
  // each queued (an unread head and the newest) or in a pass.
  struct ChainedOver {
    verifiedLastHeartbeatInfo heartbeat;
    std::string previous_hash;
  };
  std::vector<ChainedOver> chained_over_;
  // unreadListHoldsKeysLocked's, and when the host first failed a read of
  // the predecessor's list in this lead (monotonic nanoseconds).
  bool unread_list_holds_keys_ = false;
  std::optional<std::int64_t> unread_lists_since_;
  std::uint32_t last_broadcast_gen_ = 0;
  std::int64_t default_heartbeat_interval = 10;  // seconds
  std::int64_t default_wakeup_interval = 2;      // seconds
  std::shared_ptr<aesgcm::E2EEMeetingCrypto> media_crypto_;
  ParticipantKeyPacks* pkps_;
  IMeetingValueSetter* meeting_value_setter_;
  IHeartbeatListener* heartbeat_listener_;
  IMeetingFinder* meeting_finder_;
  ParticipantInfoUser me_;
  MeetingDesc meeting_desc_;
  OnParticipantInfoChangedSender opic_sender_;
  MeetingKeyMessageSender mk_sender_;
  LeaderInfo li_;
  LeaderInfo prev_li_;
  // The last leader named away from whose list this device had verified
  // by then. While the leads named since have shown it none, a take-over
  // goes on from that lead's list, and judges that lead's later lists.
  LeaderInfo listed_lead_;
  std::unique_ptr<pendingMeetingLockRequest> pending_lock_request_;
  // Counts the requests set pending, so that roles read before one know it.
  std::uint64_t lock_requests_made_ = 0;
  // A lock state this leader put on its list that no heartbeat it stored
  // has published yet, and the state last published: a lead lost before it
  // is published hands it back as the pending request.
  struct UnpublishedLock {
    bool requested = false;
    bool published = false;
  };
  std::optional<UnpublishedLock> unpublished_lock_;
  // The last heartbeat of another device's leadership this leader judged
  // (first the one its list was taken over from), its author and its
  // list's lock state; none when this leader took over nothing.
  struct PredecessorHeartbeat {
    LeaderInfo author;
    verifiedLastHeartbeatInfo heartbeat;
    bool locked = false;
  };
  std::optional<PredecessorHeartbeat> predecessor_hb_;
  // The list this leader took over from predecessor_hb_'s first heartbeat,
  // as it verified it: the predecessor's later lists chain on it, and their
  // departures are judged against it for as long as this lead lasts.
  struct ListTakenOver {
    State list;
    std::string tail;
  };
  std::shared_ptr<const ListTakenOver> list_taken_over_;
  // The predecessor's newest heartbeat that waited in the queue when the
  // host last named a leader: a take-over may start from it. One that
  // arrives after the naming may be the predecessor's answer to it, and
  // is judged only for the lock it carries.
  std::optional<client::LPLHeartbeat> queued_when_named_;
  // The latest the predecessor's clock could read when the host last named
  // a leader, as the heartbeats of its lead bound it: a stored heartbeat it
  // dated no later was one it could write before hearing of the change
  // itself, and a take-over takes the departures it records.
  std::optional<std::int64_t> predecessor_clock_when_named_;
  // This device's clock at the last pass that got past the naming of a
  // leader; worker thread only.
  std::int64_t pass_at_ = 0;
  // This device's clock when `predecessor_clock_when_named_` was taken.
  std::int64_t listed_lead_named_locally_ = 0;
  // This leadership has set a lock state its host or a co-host asked for,
  // or the server's lock state.
  bool own_lock_word_taken_ = false;
  bool server_lock_word_taken_ = false;
  // The predecessor's late heartbeats this leadership judged and found
  // wanting (their tail links unread or not of their version), each of
  // which cost reads from the host.
  std::vector<std::array<std::uint8_t, 32>> wanting_late_hbs_;
  std::shared_ptr<State> state_;
  std::shared_ptr<State> next_;
  std::uint64_t max_link_size_ = 100;
  std::vector<std::string> link_keys_;
  // The links of the chain this leader's heartbeats name, as it wrote them,
  // from the first of its last whole list on.
  std::vector<OutboundMeetingValue> current_chain_;
  // The keys of links of chains that this leader's next heartbeat written
  // names no more (one it restarted, the predecessor's it took over): kept
  // until then, whatever write fails meanwhile, so that none stays in the
  // store for the rest of the meeting.
  std::vector<std::string> unnamed_link_keys_;
  // The links a lead of this device's that ended stored or took over, kept
  // until a heartbeat of a later lead than the successor's names a chain of
  // its own (another leader's whose walk reached its start), or this
  // device's own next lead writes its first heartbeat.
  std::vector<std::string> ended_lead_link_keys_;
  // The leader change that ended that lead.
  std::uint64_t ended_lead_at_ = 0;
  // The links of other leaders' chains this device verified, as a
  // follower, in a take-over or in a predecessor's late lists, by their
  // writer. Each writer deletes its own unless it goes first: then this
  // device does once a list it holds records it gone, as a lead once its
  // heartbeat is written, as a follower unless its lead took over from it.
  struct VerifiedChain {
    ParticipantInfoUser writer;
    std::vector<std::string> link_keys;
  };
  std::vector<VerifiedChain> verified_chains_;
  // The key packs of left members this device has purged, of those its
  // list still records: each departure's pack is read and deleted once, not
  // at every coalesce for as long as the list records it.
  std::set<std::string> purged_left_pack_keys_;
  std::uint64_t coalesce_period_ = 20;
  std::string tail_link_hash_;
  std::optional<std::uint32_t> in_use_generation_;
  std::optional<verifiedLastHeartbeatInfo> verified_last_hb_;
  // The newest key sequence of a heartbeat this runner took, moved at the
  // one commit of a heartbeat (takeHeartbeatChainStep), only once no check
  // refused it.
  std::uint32_t signed_generation_ = 0;
  // The generation of the leader's newest list refused only for its key
  // lacking here, until a list is taken or the lead changes.
  std::optional<std::uint32_t> awaited_generation_;
  // What "hb" held when this leader's take-over read it, until its first
  // heartbeat is written: that write compares against it, since the list
  // taken over may be a newer heartbeat of the predecessor's that waited in
  // the queue while somebody wrote an older one back.
  std::optional<client::LPLHeartbeat> stored_hb_at_take_over_;
  // The heartbeat last handed to the host, until it is known written. Its
  // write may be given up once the echo came too late and the store held
  // something else, yet the store may have taken it, told the followers and
  // been written over since: until the next heartbeat is signed, its echo
  // still proves it written, and the worker waits for that echo until
  // `late_echo_due`, one wake-up from the give-up.
  // Once given up it stays the chain's tail for as long as its lead: each
  // broadcast writes it again, byte for byte, and signs the next one only
  // once it is known written, as a follower that took it would meet a break
  // otherwise.
  struct HandedHeartbeat {
    client::LPLHeartbeat heartbeat;
    State published;
    std::uint64_t lead;
    std::optional<std::int64_t> late_echo_due;
    bool given_up = false;
    // This device's clock when it was first handed to the host, or when a
    // read back last found the store holding another value.
    std::int64_t unrefuted_since = 0;
  };
  std::optional<HandedHeartbeat> handed_hb_;
  std::optional<UnwrittenLinks> unwritten_links_;
  // A generation a verified heartbeat named that this follower holds no
  // seed for, until the pass tells the listener.
  std::optional<std::uint32_t> seedless_generation_;
  std::uint64_t hb_chain_failures_left_ = 1;
  // The newest generation handed to the media crypto with its key.
  std::optional<std::uint32_t> released_generation_;
  ListedKeyCheck listed_key_check_;
  // The generation of the list the lead in force took over from, as this
  // device verified it at the change. Once a lead ended: that generation,
  // raised to each key of the successor's the media crypto follows, and the
  // newest key verified past it (made here, if this device led), until the
  // media crypto follows a key of the successor's past that one; and the
  // first generations of the keys whose seeds the successor boxed since.
  std::optional<LeadTakenOver> lead_taken_over_at_;
  // The key the lists applied here (or published here, while this device
  // led) name, and the fewest departures any of them listed with it,
  // whichever came first: those listed past them hold that key.
  std::optional<LeadTakenOver> key_listed_;
  struct OwnKeyOver {
    std::uint32_t list_taken_over;
    std::uint32_t own;
    // Somebody departed in the lead that ended: the key that lead took over
    // from is no longer one only those staying hold.
    bool departed_since;
    // The newest generation both hold as the successor does: the one whose
    // list the successor went on from, or a key of its the media crypto
    // followed.
    std::uint32_t shared = 0;
  };
  std::optional<OwnKeyOver> own_key_over_;
  std::set<std::uint32_t> boxed_over_own_;
  // The heartbeats signed in this device's latest lead and its successor's
  // that go on from them, until it applies a successor's list.
  OwnHeartbeats own_heartbeats_;
  // Followers only.
  std::vector<keyNotifyInfo> key_notify_infos_;
  std::vector<removeParticipantInfo> removal_queue_;
  // Departures heard but not yet queued, with the generation in force when
  // each was heard.
  std::map<MeetingParticipant::MapKey, std::uint32_t> heard_departures_;
  // Whether heard_departures_ or removal_queue_ holds anything, or an unread
  // list holds the keys; written under mutex_ at each change of any
  // (departuresChangedLocked).
  std::atomic<bool> departure_awaits_key_{false};
  State::UIDByParticipant uid_by_participant_;
  bool force_heartbeat_ = false;
  bool force_link_ = false;
  // The next broadcast writes the chain again as one whole list; set however
  // often links go, it costs one chain a pass.
  bool force_coalesce_ = false;
  bool server_meeting_lock_ = false;
  // Guarded by their own mutex, taken after mutex_ when both are held.
  std::mutex left_device_keys_mutex_;
  std::map<std::pair<UserID, std::string>,
           std::unordered_set<EdDSAPublicKeyHex, std::hash<std::string>>>
      left_device_keys_;
  // The key packs departed participants used: carried again, none is a new
  // join.
  std::unordered_set<std::string> left_key_packs_;
  // The departed participants whose key pack above is known here: of any
  // other, a list named only the departure, and any pack may be the one it
  // left with.
  std::set<MeetingParticipant::MapKey> left_packs_known_;
  // Every user a departure or a list taken here kicked: a kick refuses each
  // attendance of the user, also once a later list no longer names it (a
  // leader of an earlier release still drops kicks past a bound).
  std::set<UserID> kicked_users_;
  ElapsedTimeChecker elapsed_time_checker_;
  // The peer clock's reading of the heartbeat whose list the host failed to
  // read, taken as it was first judged: its next read takes it over, and
  // any other heartbeat judged drops it.
  struct UnreadPeerTime {
    verifiedLastHeartbeatInfo heartbeat;
    ElapsedTimeChecker::Reading reading;
  };
  std::optional<UnreadPeerTime> unread_peer_time_;
  std::shared_ptr<AsyncValue<Empty>> bootstrap_status_;
  std::once_flag mk_ready_once_;
};

}  // namespace lpl
}  // namespace jexobase
