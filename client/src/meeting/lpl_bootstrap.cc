#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/meeting_key.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/proto_bytes.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/heartbeat_counter.h"
#include "meeting/host_read_failed.h"
#include "meeting/lpl.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/pkps.h"
#include "meeting/relock.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/wipers.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr int kLeaderBootstrapAttempts = 5;

// How long, from the first failed read in a lead, a predecessor's list the
// host fails to read holds the lead's keys: a full key's interval.
constexpr std::chrono::minutes kUnreadListsHoldKeysFor{5};

// What the take-over's steps say, they say as the take-over.
constexpr char kTakeOverLines[] = "bootstrapLeaderInitAndBroadcast";

// The key a link was published under: its state's digest as lower-case hex.
std::string linkKeyOf(const client::LPLChainLink& link) {
  return Runner::linkKey(hexEncodeUnchecked(WoofDigest(link.state())));
}

}  // namespace

void Runner::setLeaderInfoLocked(const std::shared_ptr<Context>& ctx,
                                 std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx, li_.leader.printf_short(), this, __func__, __LINE__);
  requeueUnpublishedLockLocked(ctx);
  predecessor_hb_.reset();
  list_taken_over_.reset();
  stored_hb_at_take_over_.reset();
  own_lock_word_taken_ = false;
  server_lock_word_taken_ = false;
  // Asked before the lead moved: the predecessor may have signed later.
  if (pending_lock_request_) pending_lock_request_->word = LockWord::kEarlierLead;
  wanting_late_hbs_.clear();
  // A locked meeting follows no leader it does not already list.
  if (state_->is_locked && !li_.leader.SamePerson(ParticipantInfoUser()) &&
      !state_->existingParticipant(li_.leader) && !getNext()->existingParticipant(li_.leader)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "new leader is not in the meeting, dropping out of the meeting: li.leader: " +
            li_.leader.printf(),
        LogLevel_Error);
    state_->leader_change_failed = true;
    throw InternalError(7004, "Meeting locked policy violated, new leader rejected.",
                        EXT_CODE_NONE);
  }
  pending_set_leader_ = false;
  lead_taken_at_ = leader_changes_;
  const bool was_leader = is_leader_;
  is_leader_ = me_.SamePerson(li_.leader);
  if (was_leader) linksOfTheEndedLeadLocked(ctx);
  if (is_leader_) {
    // This lead's take-over starts a chain of its own: once its first
    // heartbeat is written, no stored heartbeat names an ended lead's link.
    unnamed_link_keys_ = std::exchange(ended_lead_link_keys_, {});
  }
  if (is_leader_ && !was_leader) {
    // What a follower counted was its leader's silence or refused lists:
    // a lead's give-up counts its own writes, from the take-over on.
    state_->reset_fails(GetClock()->MonotonicTime());
    lead_taken_over_at_ = leadTakenOverNowLocked();
    unread_lists_since_.reset();
    unreadListHoldsKeysLocked(false);
    own_key_over_.reset();
    boxed_over_own_.clear();
    own_heartbeats_.Clear();
  } else if (!is_leader_) {
    leadEndedLocked(ctx);
  }
  // The new leader's chain goes on from the predecessor's heartbeat it
  // verified, which may be newer than the one this follower holds: its
  // first heartbeat may break the chain once. So may, for a take-over, the
  // predecessor's newest that waited in the queue.
  hb_chain_failures_left_ = 1;
  awaited_generation_.reset();
  if (is_leader_) {
    // Only the device the key pack names may sign this leader's heartbeats.
    const std::optional<DeviceKey> own = ctx->GetDeviceKeyAllowNone();
    if (!li_.signing_key || !own || *li_.signing_key != own->PublicSigningKey()) {
      Log(ctx, nullptr, __func__, __LINE__, "we are leader, but our key is not on li_, aborting",
          LogLevel_Error);
      throw ClientException(2, std::string(__func__) + ": leader public key mismatch",
                            static_cast<InternalErrorExtendedCode>(84));
    }
    last_broadcast_gen_ = 0;
    // Generations held back as a follower are this leader's own to announce.
    key_notify_infos_.clear();
  }
  try {
    // A follower's tail is where its own walks of the chain ended; a lead's
    // is the tail it wrote, and the chain that follows is walked whole.
    if (is_leader_ || was_leader) tail_link_hash_.clear();
    elapsed_time_checker_.Reset();
    if (is_leader_) {
      bootstrapLeader(ctx, lock);
    } else {
      bootstrapFollower(ctx, lock);
    }
    if (!bootstrap_status_->IsResolved()) {
      bootstrap_status_->SetValue(Empty{});
    }
  } catch (const std::exception& e) {
    // The worker keeps following or leading; a later leader change may still
    // complete the bootstrap, and shutting down fails it.
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("unable to bootstrap ") + (is_leader_ ? "leader" : "follower") + ": " +
            e.what(),
        FailureLogLevel(std::current_exception()));
    // A take-over whose writes failed is a leader's pass that failed: it
    // counts towards the give-up as the passes that write them again do.
    if (is_leader_) countTakeOverWriteFailureLocked(ctx, e);
  }
}

void Runner::countTakeOverWriteFailureLocked(const std::shared_ptr<Context>& ctx,
                                             const std::exception& e) {
  // The meeting's leave is no failure.
  if (dynamic_cast<const TakeDown*>(&e) != nullptr) return;
  if (const auto* failure = dynamic_cast<const HeartbeatException*>(&e)) {
    onHeartbeatException(ctx, *failure);
  } else if (dynamic_cast<const SetMeetingValueException*>(&e) != nullptr) {
    onHeartbeatException(
        ctx, HeartbeatException(e.what(), static_cast<HeartbeatFailureServerReason>(1)));
  }
}

void Runner::linksOfTheEndedLeadLocked(const std::shared_ptr<Context>& ctx) {
  // A successor reads only the links its stored heartbeat names, so each
  // link the lead stored (its chains, the chain it took over) is this
  // device's to delete, though not before no heartbeat of the lead that
  // ended can be live: the successor judges the lead's late heartbeats for
  // as long as it leads.
  ended_lead_at_ = lead_taken_at_;
  if (unwritten_links_) deleteUnfinishedListLocked(ctx, *std::exchange(unwritten_links_, {}));
  std::vector<std::string>& keys = ended_lead_link_keys_;
  keys.insert(keys.end(), link_keys_.begin(), link_keys_.end());
  keys.insert(keys.end(), unnamed_link_keys_.begin(), unnamed_link_keys_.end());
  link_keys_.clear();
  unnamed_link_keys_.clear();
  current_chain_.clear();
}

void Runner::deleteEndedLeadLinksLocked(const std::shared_ptr<Context>& ctx,
                                        const ChainLinks& walked) {
  // Only once the lead moved past the successor's, which may judge the
  // ended lead's late heartbeats, and only a walk that reached the start of
  // its chain shows every link the stored heartbeat names: a later lead's,
  // which starts a chain of its own.
  if (ended_lead_link_keys_.empty() || lead_taken_at_ == ended_lead_at_ || walked.empty() ||
      !walked[walked.size() - 1].prev().hash_text().empty()) {
    return;
  }
  std::vector<std::string> keys = std::exchange(ended_lead_link_keys_, {});
  for (const client::LPLChainLink& link : walked) {
    keys.erase(std::remove(keys.begin(), keys.end(), linkKeyOf(link)), keys.end());
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "deleting " + std::to_string(keys.size()) + " links of an ended lead", LogLevel_Info);
  deleteMeetingValues(ctx, keys);
}

void Runner::recordVerifiedLinksLocked(const std::shared_ptr<Context>& ctx,
                                       const LeaderInfo& writer, const ChainLinks& walked) {
  // This device's own links are deleted by the rules of its own leads.
  if (walked.empty() || writer.leader.SamePerson(me_)) return;
  std::string pack;
  try {
    pack = hashToProtoBytes(pkpHashForParticipant(ctx, writer.leader));
  } catch (const TakeDown&) {
    throw;
  } catch (const std::exception&) {
    // A writer whose pack is unknown claims no link.
    return;
  }
  const auto chain = std::find_if(
      verified_chains_.begin(), verified_chains_.end(),
      [&](const VerifiedChain& c) { return c.writer.ToMapKey() == writer.leader.ToMapKey(); });
  std::vector<std::string>& keys =
      chain != verified_chains_.end()
          ? chain->link_keys
          : verified_chains_.emplace_back(VerifiedChain{writer.leader, {}}).link_keys;
  // A walk that reached the start of a chain found the writer restarting
  // it: its older chains are its own to delete, as it does at the
  // heartbeat naming the new one.
  if (walked[walked.size() - 1].prev().hash_text().empty()) keys.clear();
  for (const client::LPLChainLink& link : walked) {
    // A link is its writer's only as its state names it leader: a signer's
    // heartbeat may name a chain of another's, whose links are not its.
    if (link.state().leader_key_pack_hash() != pack) continue;
    const std::string key = linkKeyOf(link);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
}

std::vector<std::string> Runner::takeGoneWritersLinksLocked() {
  std::vector<std::string> keys;
  std::erase_if(verified_chains_, [&](const VerifiedChain& chain) {
    // The lead a follower follows took over from its predecessor, whose
    // late lists it judges by their links: they wait for a later list.
    if (chain.writer.SamePerson(me_) || (!is_leader_ && chain.writer.SamePerson(prev_li_.leader)) ||
        (!state_->isLeft(chain.writer) && !state_->isKicked(chain.writer))) {
      return false;
    }
    keys.insert(keys.end(), chain.link_keys.begin(), chain.link_keys.end());
    return true;
  });
  return keys;
}

void Runner::leadEndedLocked(const std::shared_ptr<Context>& ctx) {
  // A box of the lead that ended is no successor's; the next lead starts,
  // as far as this device knows, from the list verified now.
  boxed_over_own_.clear();
  unreadListHoldsKeysLocked(false);
  const LeadTakenOver now = leadTakenOverNowLocked();
  const std::optional<LeadTakenOver> taken = std::exchange(lead_taken_over_at_, now);
  // Keys still waiting for a successor's keep the list they wait below.
  if (own_key_over_ || !taken || state_->mk_seqno <= taken->generation) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "keys made in the lead that ended past generation " + std::to_string(taken->generation) +
          ", up to " + std::to_string(state_->mk_seqno) + ", yield to the successor's",
      LogLevel_Info);
  own_key_over_ = OwnKeyOver{taken->generation, state_->mk_seqno,
                             departuresListedLocked() != taken->departures};
}

void Runner::encryptWithTheListedKeyLocked(const std::shared_ptr<Context>& ctx) {
  // A key this device released past the list it now publishes, made in an
  // earlier lead of its own or held from another's, is one no follower was
  // told to switch to: each holds it, if at all, as a step no list names,
  // and hears nothing this leader sends under it. The list's key is what
  // the followers use; the full key the take-over forces, boxed to every
  // member, moves everyone on from it.
  const std::uint32_t listed = state_->mk_seqno;
  if (listed == 0 || !released_generation_ || *released_generation_ <= listed) return;
  try {
    MeetingKey key = media_crypto_->GetMeetingKey(listed);
    const jexobox::util::BytesWiper key_wiper{&key.key};
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "encrypting on with generation " + std::to_string(*released_generation_) +
            ", past the list's " + std::to_string(listed) + ", whose key is not held: " + e.what(),
        LogLevel_Info);
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "moving back from generation " + std::to_string(*released_generation_) + " to the list's " +
          std::to_string(listed),
      LogLevel_Info);
  notifyKeyRotation(ctx, listed, std::chrono::milliseconds(0), true);
}

Runner::LeadTakenOver Runner::leadTakenOverNowLocked() const {
  if (key_listed_ && key_listed_->generation == state_->mk_seqno) return *key_listed_;
  return LeadTakenOver{state_->mk_seqno, departuresListedLocked()};
}

void Runner::keyListedLocked(const State& list) {
  const std::uint32_t departures = departuresListed(list);
  if (key_listed_ && key_listed_->generation == list.mk_seqno) {
    key_listed_->departures = std::min(key_listed_->departures, departures);
    return;
  }
  key_listed_ = LeadTakenOver{list.mk_seqno, departures};
}

std::uint32_t Runner::departuresListed(const State& list) {
  return list.left_count + list.kicked_count;
}

std::uint32_t Runner::departuresListedLocked() const { return departuresListed(*state_); }

void Runner::bootstrapLeader(const std::shared_ptr<Context>& ctx,
                             std::unique_lock<std::mutex>& lock) {
  const auto bctx = bootstrapCtx(ctx);
  const TraceLogger trace(bctx, "previous leader: " + prev_li_.leader.printf(), this, __func__,
                          __LINE__);
  if (state_->isKicked(li_.leader) || getNext()->isKicked(li_.leader)) {
    Log(bctx, nullptr, __func__, __LINE__, "leader is in the kick list, rejecting", LogLevel_Debug);
    reject_participant(bctx, li_.leader, "Kicked user rejected from meeting");
  }
  bootstrapLeaderInitAndBroadcast(bctx, lock);
}

void Runner::bootstrapLeaderInitAndBroadcast(const std::shared_ptr<Context>& ctx,
                                             std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx, "bootstrapLeaderInitAndBroadcast", this, __func__, __LINE__);
  const LeaderInfo previous = prev_li_;
  std::optional<ChainLinks> applied;
  {
    // The take-over reads from the host without the lock and then replaces
    // the list whole; a lock asked for meanwhile waits until it is done.
    taking_over_list_ = true;
    // Whatever ends it wakes the joins and locks that wait for it.
    struct EndTakeOver {
      Runner& runner;
      ~EndTakeOver() {
        runner.taking_over_list_ = false;
        runner.GetClock()->cond_notify_all(&runner.cv_);
      }
    } const end_take_over{*this};
    // Queued while the take-over runs, so that no key of this lead waits on
    // the list before the departures are in the queue. A store that cannot
    // be read may hold the predecessor's list or record departures: the
    // take-over, and every box of this lead with it, waits for a read that
    // completes, one read a wake-up, until the host answers, the lead or
    // the meeting ends, or the host has failed for as long as an unread
    // list may hold the lead's keys.
    const auto ended = [this] { return should_shutdown_ || leadershipLostLocked(); };
    const auto wait = [&] {
      GetClock()->cond_wait_for(&cv_, lock, std::chrono::seconds(default_wakeup_interval), ended);
    };
    const auto read = [&] {
      if (readThePredecessorsListLocked(ctx, previous, applied, lock)) return true;
      if (!unreadListGivenUpLocked(ctx)) return false;
      // Read no more, the store is taken as one whose list is gone: the
      // lead goes on from the list it holds.
      if (!applied) applied = ChainLinks{};
      return true;
    };
    do {
      while (!read() && !ended()) wait();
      if (should_shutdown_) return;
      if (takeTheLateHeartbeatsLocked(ctx, previous, applied, lock).drained || ended()) break;
      wait();
    } while (!ended());
    if (should_shutdown_) return;
  }
  if (leadershipLostLocked()) {
    // Named leader no more while the take-over read: nothing is published
    // and nothing of the predecessor's deleted, and a lock asked for
    // meanwhile waits for the next leader.
    Log(ctx, nullptr, __func__, __LINE__, "the lead moved on during the take-over", LogLevel_Info);
    return;
  }
  // A lock its host asked for before this list was the leader's own, as a
  // follower or while it was taken over, holds from the first publication,
  // and so it judges the joins that waited for the list.
  applyPendingLockAsLeaderLocked(ctx, __func__);
  // The list taken over may predate a departure the host reported here, or
  // one the predecessor's later lists record: they were not all seen, or
  // were never written.
  listQueuedDeparturesLocked(ctx);
  getNext()->addKeyedParticipant(me_, &uid_by_participant_);
  listed_key_check_.TakingOver(state_->mk_seqno);
  // The list goes on from the key this device encrypts with, once a
  // signature vouches for it: a box's sealer would otherwise pick the
  // generation this leader signs. Not while a departure waits for this
  // lead's first key: a key past the list taken over was made in a lead
  // that may have keyed the departed, or that the departed led, and listed
  // beside the departure it would move the followers onto a key the
  // departed holds. The key made for the departure numbers past it. A key
  // still queued as a follower is in use, but its switch never came: the
  // list raised to it moves the followers onto it, so the leader switches
  // to it now too, or they would hear nothing it sends until its full key.
  // Nobody the list does not already trust with it decrypts more. A key
  // the media crypto refuses is not listed.
  if (!departure_awaits_key_ && inUseGenerationSignedLocked() &&
      *in_use_generation_ > state_->mk_seqno) {
    const std::uint32_t taken_over = state_->mk_seqno;
    state_->mk_seqno = *in_use_generation_;
    if ((!released_generation_ || *released_generation_ < state_->mk_seqno) &&
        !notifyKeyRotation(ctx, state_->mk_seqno, std::chrono::milliseconds(0))) {
      state_->mk_seqno = taken_over;
    }
  }
  encryptWithTheListedKeyLocked(ctx);
  // The old chain's states name their leader and version, so no key of the
  // new chain is among them. They are deleted once a heartbeat of this
  // device's is written, at this broadcast or, when a write fails, a later
  // one.
  if (applied) {
    for (const client::LPLChainLink& link : *applied) unnamed_link_keys_.push_back(linkKeyOf(link));
  }
  // The list taken over is the one to publish, whatever the store refuses:
  // a refused write keeps it, and the next attempt publishes it again. Read
  // again, "hb" would be whatever anybody wrote there last.
  for (int attempt = 0; attempt < kLeaderBootstrapAttempts; ++attempt) {
    try {
      // A take-over the lead moved on from leaves the predecessor's links
      // to whichever of its heartbeats this device writes next.
      broadcast(ctx, lock, BroadcastCoalesceMode::Force);
      return;
    } catch (const TakeDown&) {
      // The meeting's leave refused it: no attempt can succeed.
      throw;
    } catch (const SetMeetingValueException&) {
      Log(ctx, nullptr, __func__, __LINE__,
          "failed to broadcast: attempt: " + std::to_string(attempt), LogLevel_Info);
    }
  }
  Log(ctx, nullptr, __func__, __LINE__, "failed to init and broadcast", LogLevel_Error);
  throw SetMeetingValueException();
}

Runner::LateHeartbeats Runner::takeTheLateHeartbeatsLocked(const std::shared_ptr<Context>& ctx,
                                                           const LeaderInfo& predecessor,
                                                           std::optional<ChainLinks>& applied,
                                                           std::unique_lock<std::mutex>& lock) {
  // The list taken over is the newest of the predecessor's heartbeats held,
  // queued or stored. The rest of the queue cannot be told from what the
  // predecessor wrote after the change: no list is taken from it, only, at
  // most, a lock request. Drained last, with the lock held from the empty
  // queue to the take-over's end: a heartbeat delivered while any read
  // above let the lock go is judged too, not cleared unjudged by the first
  // publication.
  LateHeartbeats taken;
  while (!recvd_hbs_.empty()) {
    client::LPLHeartbeat late = std::move(recvd_hbs_.front());
    recvd_hbs_.pop_front();
    // Nothing while the host failed a read of its list.
    std::optional<bool> departed;
    // The store gave no list of the predecessor's, or the take-over went on
    // from the list of the lead before it: one the predecessor delivered is
    // taken over as a read of the store would have taken it, its departures
    // with it. Only inside the take-over: once it ended, a list is judged
    // for its departures alone.
    const bool went_on_from_an_earlier_lead =
        applied && predecessor_hb_ &&
        !predecessor_hb_->author.leader.SamePerson(predecessor.leader) &&
        heartbeatSignedBy(predecessor, late);
    if (startsFromItsOwnListLocked(predecessor, applied) || went_on_from_an_earlier_lead) {
      if (std::optional<ChainLinks> list =
              applyThePredecessorsListLocked(ctx, predecessor, late, lock)) {
        if (!list->empty()) applied = std::move(list);
        departed = false;
      }
    } else {
      departed = queueDeparturesOfThePredecessorsListLocked(ctx, predecessor, late, lock);
    }
    if (!departed) {
      if (unreadListGivenUpLocked(ctx)) continue;
      waitForTheNextWakeUpLocked(std::move(late));
      unreadListHoldsKeysLocked(true);
      taken.drained = false;
      return taken;
    }
    taken.departed = taken.departed || *departed;
    takePredecessorLockLocked(ctx, late, lock);
  }
  unreadListHoldsKeysLocked(false);
  return taken;
}

void Runner::unreadListHoldsKeysLocked(bool holds) {
  if (unread_list_holds_keys_ == holds) return;
  unread_list_holds_keys_ = holds;
  departuresChangedLocked();
  GetClock()->cond_notify_all(&cv_);
}

bool Runner::unreadListGivenUpLocked(const std::shared_ptr<Context>& ctx) {
  const std::int64_t now = GetClock()->MonotonicTime();
  if (!unread_lists_since_) unread_lists_since_ = now;
  if (now - *unread_lists_since_ < std::chrono::nanoseconds(kUnreadListsHoldKeysFor).count()) {
    return false;
  }
  // A host failing the read for ever would stop keying for good. Read no
  // more, the list is taken as one whose link is gone: the departures it
  // may record take effect as the host reports them, and the kicked stay
  // refused by every list verified here.
  Log(ctx, nullptr, __func__, __LINE__,
      "the host failed reads of the predecessor's lists for " +
          std::to_string(kUnreadListsHoldKeysFor.count()) +
          " minutes: the list is given up and keying goes on",
      LogLevel_Error);
  return true;
}

void Runner::takeThePredecessorsLateListsLocked(const std::shared_ptr<Context>& ctx,
                                                std::unique_lock<std::mutex>& lock) {
  // Copied: the reads below let the lock go, and a leader change with it.
  const LeaderInfo predecessor = prev_li_;
  // The take-over has ended: each list is judged against the one it took.
  std::optional<ChainLinks> ended;
  if (!takeTheLateHeartbeatsLocked(ctx, predecessor, ended, lock).departed) return;
  lock.unlock();
  const Relock relock(lock);
  heartbeat_listener_->OnDepartureListed(ctx);
}

bool Runner::startsFromItsOwnListLocked(const LeaderInfo& predecessor,
                                        const std::optional<ChainLinks>& applied) const {
  return applied && applied->empty() && !list_taken_over_ && !predecessor.leader.SamePerson(me_);
}

bool Runner::readThePredecessorsListLocked(const std::shared_ptr<Context>& ctx,
                                           const LeaderInfo& predecessor,
                                           std::optional<ChainLinks>& applied,
                                           std::unique_lock<std::mutex>& lock) {
  if (!applied) {
    std::optional<client::LPLHeartbeat> hb;
    try {
      hb = getLastHeartbeatForBootstrap(ctx, lock);
    } catch (const TakeDown&) {
      throw;
    } catch (const std::exception& e) {
      Log(ctx, nullptr, kTakeOverLines, __LINE__,
          std::string("the predecessor's list not read: ") + e.what(),
          FailureLogLevel(std::current_exception()));
      return false;
    }
    if (hb) {
      applied = applyThePredecessorsListLocked(ctx, predecessor, *hb, lock);
      if (!applied) return false;
    } else {
      // Without a list of the predecessor's the new leader starts from its
      // own.
      Log(ctx, nullptr, kTakeOverLines, __LINE__, "bootstrap previous heartbeat: none stored",
          LogLevel_Info);
      applied = ChainLinks{};
    }
  }
  return queueDeparturesOfTheStoredListLocked(ctx, predecessor, lock);
}

std::optional<ChainLinks> Runner::applyThePredecessorsListLocked(
    const std::shared_ptr<Context>& ctx, const LeaderInfo& predecessor,
    const client::LPLHeartbeat& hb, std::unique_lock<std::mutex>& lock) {
  try {
    const PKP author = heartbeatKeyPack(ctx, hb, PKPVerifyMode::kFull, lock);
    // The lead before a predecessor that showed this device no list may be
    // the last that published one.
    const LeaderInfo* const signer =
        author.ToMapKey() == predecessor.leader.ToMapKey()    ? &predecessor
        : author.ToMapKey() == listed_lead_.leader.ToMapKey() ? &listed_lead_
                                                              : nullptr;
    if (signer == nullptr) {
      Log(ctx, nullptr, kTakeOverLines, __LINE__,
          "missing LeaderInfo for previous leader " + author.ToMapKey().printf(), LogLevel_Debug);
      return ChainLinks{};
    }
    ChainLinks applied =
        verifyAndApplyHeartbeat(ctx, *signer, hb, MonotonicTimestampOptions::Skip, lock);
    // The predecessor's later heartbeats are judged against this one.
    if (!signer->leader.SamePerson(me_)) {
      predecessor_hb_ =
          PredecessorHeartbeat{*signer, verifiedLastHeartbeatInfo(hb), state_->is_locked};
      list_taken_over_ = std::make_shared<const ListTakenOver>(
          ListTakenOver{*state_, hb.data().tail().hash_text()});
    }
    return applied;
  } catch (const TakeDown&) {
    throw;
  } catch (const HostReadFailed& e) {
    // What the host did not read may record departures: the list is read
    // again rather than taken for none.
    Log(ctx, nullptr, kTakeOverLines, __LINE__,
        std::string("the predecessor's list not read: ") + e.what(), LogLevel_Info);
    return std::nullopt;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, kTakeOverLines, __LINE__,
        std::string("bootstrap previous heartbeat: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    return ChainLinks{};
  }
}

std::optional<Runner::PredecessorsLead> Runner::predecessorsLeadLocked(
    const LeaderInfo& predecessor) const {
  const std::optional<std::int64_t> named_at = predecessor_clock_when_named_;
  if (!named_at || !predecessor_hb_ || predecessor.leader.SamePerson(me_)) return std::nullopt;
  return PredecessorsLead{predecessor_hb_->heartbeat.get_hb().data().annex_1().monotonic_time(),
                          *named_at};
}

bool Runner::queueDeparturesOfTheStoredListLocked(const std::shared_ptr<Context>& ctx,
                                                  const LeaderInfo& predecessor,
                                                  std::unique_lock<std::mutex>& lock) {
  // No list can be told to be of the predecessor's lead: nothing to read.
  if (!predecessorsLeadLocked(predecessor)) return true;
  std::optional<client::LPLHeartbeat> hb;
  try {
    hb = readStoredHeartbeat(ctx, lock);
  } catch (const TakeDown&) {
    throw;
  } catch (const std::exception&) {
    // Logged by the read.
    return false;
  }
  return !hb || queueDeparturesOfThePredecessorsListLocked(ctx, predecessor, *hb, lock).has_value();
}

std::optional<bool> Runner::queueDeparturesOfThePredecessorsListLocked(
    const std::shared_ptr<Context>& ctx, const LeaderInfo& predecessor,
    const client::LPLHeartbeat& hb, std::unique_lock<std::mutex>& lock) {
  const std::optional<PredecessorsLead> lead = predecessorsLeadLocked(predecessor);
  // The signature covers the clock: only the predecessor dates its list,
  // and one it dates after the list taken over and by the naming, as its
  // clock may read then, is one it could have written in its lead.
  if (!lead || !list_taken_over_ || leadershipLostLocked() || !hb.data().has_annex_1() ||
      !heartbeatSignedBy(predecessor_hb_->author, hb)) {
    return false;
  }
  // Judged against the list taken over, never the lead's own list: the
  // predecessor's chain goes on from the one, and a list arriving once the
  // lead has keyed is as binding as one read in the take-over.
  const std::shared_ptr<const ListTakenOver> taken_over_list = list_taken_over_;
  const State* const taken_over = &taken_over_list->list;
  const std::int64_t signed_at = hb.data().annex_1().monotonic_time();
  if (signed_at < lead->taken_over_at || signed_at > lead->named_at ||
      (taken_over->has_t && !heartbeatCounterAhead(hb.data().counter(), taken_over->t)) ||
      hb.data().key_sequence() < taken_over->mk_seqno) {
    return false;
  }
  // Only its departures are taken: the rest of the list is the predecessor's
  // word on what this lead now decides, and the take-over keeps the list it
  // verified.
  State stored = *taken_over;
  State::UIDByParticipant uids = uid_by_participant_;
  std::vector<Departure> left;
  std::vector<PKP> key_packs;
  try {
    verifyAndApplyChainUpdateWithMutables(ctx, stored, uids, left, key_packs,
                                          predecessor_hb_->author, hb.data().tail().hash_text(),
                                          taken_over_list->tail, lock);
  } catch (const TakeDown&) {
    throw;
  } catch (const HostReadFailed& e) {
    // What the host did not read may record departures: neither none nor a
    // list that does not verify.
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("the predecessor's list not read for its departures: ") + e.what(),
        LogLevel_Info);
    return std::nullopt;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("the predecessor's list not taken for its departures: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    return false;
  }
  // The chain was read with the lock released.
  if (leadershipLostLocked()) return false;
  hearVerifiedDeparturesLocked(*state_, *taken_over, stored);
  // A kick as the stored list records it, under the user it names, which
  // holds every attendance of that user, keyed in the list taken over or
  // not: one who joined since, whose mapping the board still carries, is
  // refused too. A leave as the list taken over keys the member, under the
  // key pack it may not come back with. One the lead has let go meanwhile,
  // or kicked already, is gone already.
  bool queued = false;
  const auto queue = [&](const ParticipantInfoUser& gone, ParticipantLeftReason reason) {
    const ParticipantInfoUser* member = taken_over->keyed.find(gone.ToMapKey());
    const bool keyed_now = state_->keyed.find(gone.ToMapKey()) != nullptr;
    if ((member == nullptr && reason == ParticipantLeftReason_Left) ||
        (member != nullptr && !keyed_now) || (!keyed_now && state_->isKicked(gone)) ||
        queuedForRemovalLocked(gone.get_participant())) {
      return;
    }
    Log(ctx, nullptr, "queueDeparturesOfThePredecessorsListLocked", __LINE__,
        "the predecessor's list records a departure: " + gone.printf_short(), LogLevel_Info);
    removal_queue_.push_back(
        removeParticipantInfo{reason == ParticipantLeftReason_Left ? *member : gone,
                              state_->mk_seqno, GetClock()->MonotonicTime(), reason});
    queued = true;
  };
  for (const ParticipantInfoUser& gone : stored.kicked) queue(gone, ParticipantLeftReason_Removed);
  for (const ParticipantInfoUser& gone : stored.left) queue(gone, ParticipantLeftReason_Left);
  departuresChangedLocked();
  return queued;
}

void Runner::bootstrapFollower(const std::shared_ptr<Context>& ctx,
                               std::unique_lock<std::mutex>& lock) {
  const auto bctx = bootstrapCtx(ctx);
  const TraceLogger trace(bctx, "bootstrapFollower", this, __func__, __LINE__);
  const client::LPLHeartbeat hb = getLastHeartbeatForBootstrap(bctx, lock).value();
  // The list this follower already applied stays as it is, and so does the
  // tail it walked to: judged again, its counter would read as a replay,
  // and the next list would walk the whole chain from its start. A lead
  // that ended holds no walked tail, and its own list is judged again.
  if (!tail_link_hash_.empty() && heartbeatAppliedLocked(hb)) {
    Log(bctx, nullptr, __func__, __LINE__,
        "the list held is the newest: t: " + std::to_string(hb.data().counter()), LogLevel_Debug);
    opic_sender_.SetLeader(bctx, li_.leader);
    return;
  }
  tail_link_hash_.clear();
  const MeetingParticipant::MapKey author =
      heartbeatKeyPack(bctx, hb, PKPVerifyMode::kSkipSignatures, lock).ToMapKey();
  LeaderInfo signer;
  if (author == li_.leader.ToMapKey()) {
    signer = li_;
  } else if (author == prev_li_.leader.ToMapKey()) {
    signer = prev_li_;
  } else {
    Log(bctx, nullptr, __func__, __LINE__,
        "skipping last heartbeat from unknown author: " + author.printf(), LogLevel_Debug);
    return;
  }
  opic_sender_.SetLeader(bctx, li_.leader);
  verifyAndApplyHeartbeat(bctx, signer, hb, MonotonicTimestampOptions::Skip, lock);
  Log(bctx, nullptr, __func__, __LINE__,
      "state: v: " + std::to_string(state_->v) + " t: " + std::to_string(state_->t) +
          " seqno: " + std::to_string(state_->mk_seqno),
      LogLevel_Debug);
}

std::shared_ptr<AsyncValueReader<Empty>> Runner::GetBootstrapStatus() const {
  return bootstrap_status_;
}

void Runner::OnLPLHeartbeat(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb) {
  RequireWorkerThread(*ctx, "OnLPLHeartbeat", __LINE__);
  const TraceLogger trace(ctx, "t: " + std::to_string(hb.data().counter()), this, __func__,
                          __LINE__);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (gave_up_ || should_shutdown_) {
      // The worker that would take it has ended.
      Log(ctx, nullptr, __func__, __LINE__, "the list has ended, dropping the heartbeat",
          LogLevel_Debug);
      return;
    }
    if (is_leader_) {
      adoptHandedHeartbeatLocked(ctx, hb);
      try {
        // Only the leader's own heartbeat may continue its chain: one that
        // anybody else wrote under "hb" would become the previous heartbeat
        // that the followers' chains do not know.
        // Checked only: the leader's chain goes on from the heartbeat it
        // last wrote itself, never from one written back, its own older
        // ones included.
        verifyHeartbeatSig(li_, hb);
        checkHeartbeatPrevHash(ctx, hb).throwIfBroken();
      } catch (const std::exception& e) {
        Log(ctx, nullptr, __func__, __LINE__,
            std::string("failed to verify heartbeat prev hash as the leader? ") + e.what(),
            LogLevel_Error);
      }
      queueHeartbeatLocked(ctx, hb);
      // Judged by the take-over once the list it takes over is in place, or
      // behind one whose list waits to be read again at the next wake-up.
      if (taking_over_list_ || head_unread_) return;
      takeThePredecessorsLateListsLocked(ctx, lock);
      return;
    }
    queueHeartbeatLocked(ctx, hb);
    Log(ctx, nullptr, __func__, __LINE__, "recvd_hbs_.size(): " + std::to_string(recvd_hbs_.size()),
        LogLevel_Debug);
  }
  GetClock()->cond_notify_all(&cv_);
}

void Runner::queueHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                  const client::LPLHeartbeat& hb) {
  // Before a leader is known nothing checks a heartbeat, and the bootstrap
  // that follows starts from the newest: only that one is kept.
  if (li_.leader.SamePerson(ParticipantInfoUser())) recvd_hbs_.clear();
  if (!recvd_hbs_.empty() && !newLeadersHeartbeatLocked(recvd_hbs_.back(), recvd_hbs_.size() - 1)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "superseding a waiting heartbeat no leader signed anew: t: " +
            std::to_string(recvd_hbs_.back().data().counter()),
        LogLevel_Debug);
    recvd_hbs_.pop_back();
  }
  std::erase_if(recvd_hbs_, [&](const client::LPLHeartbeat& waiting) {
    return !predecessorsHeartbeatMayWaitLocked(waiting, hb);
  });
  supersedeTheLeadersQueuedLocked(hb);
  recvd_hbs_.push_back(hb);
}

void Runner::supersedeTheLeadersQueuedLocked(const client::LPLHeartbeat& arriving) {
  if (is_leader_ || me_.SamePerson(li_.leader) || !heartbeatSignedBy(li_, arriving) ||
      !aheadOfVerifiedLocked(li_, arriving)) {
    return;
  }
  // The head whose list is read again keeps its place: the newest's list
  // needs the same links, and the head is judged first.
  const std::size_t kept = head_unread_ ? 1 : 0;
  std::string previous = arriving.data().annex_1().previous_heartbeat_hash();
  bool chains = true;
  bool superseded = false;
  for (std::size_t at = recvd_hbs_.size(); at > kept; --at) {
    const client::LPLHeartbeat& waiting = recvd_hbs_[at - 1];
    // The chain's reference, waiting to be applied, is what the rest chain
    // on: it stays, and is applied first.
    if (!heartbeatSignedBy(li_, waiting) ||
        !heartbeatCounterAhead(arriving.data().counter(), waiting.data().counter()) ||
        (verified_last_hb_ && *verified_last_hb_ == verifiedLastHeartbeatInfo(waiting))) {
      continue;
    }
    // Newest first: each must be the previous heartbeat of the one after it.
    chains = chains && previous == hashToProtoBytes(verifiedLastHeartbeatInfo(waiting).get_hash());
    previous = previousHeartbeatHashLocked(waiting);
    const verifiedLastHeartbeatInfo gone(waiting);
    std::erase_if(chained_over_,
                  [&](const ChainedOver& record) { return record.heartbeat == gone; });
    recvd_hbs_.erase(recvd_hbs_.begin() + static_cast<std::ptrdiff_t>(at - 1));
    superseded = true;
  }
  // Those judged already judge nothing more.
  std::erase_if(chained_over_, [&](const ChainedOver& record) {
    const client::LPLHeartbeat judged = record.heartbeat.get_hb();
    return !heartbeatSignedBy(li_, judged) || !aheadOfVerifiedLocked(li_, judged);
  });
  // A gap among them is a break the chain check reports as it would have.
  if (superseded && chains) {
    chained_over_.push_back(ChainedOver{verifiedLastHeartbeatInfo(arriving), std::move(previous)});
  }
}

std::string Runner::previousHeartbeatHashLocked(const client::LPLHeartbeat& hb) const {
  const verifiedLastHeartbeatInfo judged(hb);
  const auto over =
      std::find_if(chained_over_.begin(), chained_over_.end(),
                   [&](const ChainedOver& record) { return record.heartbeat == judged; });
  if (over != chained_over_.end()) return over->previous_hash;
  return hb.data().annex_1().previous_heartbeat_hash();
}

void Runner::waitForTheNextWakeUpLocked(client::LPLHeartbeat hb) {
  // Its list the host failed to read may record departures: it keeps its
  // place at the queue's head, where nothing delivered behind it comes
  // first, and is read again once a wake-up.
  recvd_hbs_.push_front(std::move(hb));
  head_unread_ = true;
}

bool Runner::predecessorsHeartbeatMayWaitLocked(const client::LPLHeartbeat& waiting,
                                                const client::LPLHeartbeat& arriving) const {
  const LeaderInfo* const predecessor = predecessorSigningLocked(waiting);
  if (predecessor == nullptr || heartbeatSignedBy(li_, waiting)) return true;
  // The predecessor may sign without limit, and a follower needs none of its
  // heartbeats but, before its bootstrap, the last to arrive.
  if (!is_leader_ && !me_.SamePerson(li_.leader)) return false;
  // A take-over judges the predecessor's heartbeats for the lock their tail
  // links carry, each against the newest judged before it: a later one
  // carries the lock as the predecessor left it, and takes the place of
  // this one.
  return !heartbeatSignedBy(*predecessor, arriving) ||
         !heartbeatCounterAhead(arriving.data().counter(), waiting.data().counter());
}

std::optional<client::LPLHeartbeat> Runner::newestQueuedOfLocked(const LeaderInfo& signer) const {
  std::vector<const client::LPLHeartbeat*> queued;
  for (const client::LPLHeartbeat& waiting : recvd_hbs_) queued.push_back(&waiting);
  const client::LPLHeartbeat* newest = newestSignedBy(signer, queued);
  if (!newest) return std::nullopt;
  return *newest;
}

const client::LPLHeartbeat* Runner::newestSignedBy(
    const LeaderInfo& signer, const std::vector<const client::LPLHeartbeat*>& held) const {
  const client::LPLHeartbeat* newest = nullptr;
  for (const client::LPLHeartbeat* hb : held) {
    if (heartbeatSignedBy(signer, *hb) &&
        (!newest || heartbeatCounterAhead(hb->data().counter(), newest->data().counter()))) {
      newest = hb;
    }
  }
  return newest;
}

bool Runner::newLeadersHeartbeatLocked(const client::LPLHeartbeat& hb, std::size_t before) const {
  if (before > 0 &&
      !heartbeatCounterAhead(hb.data().counter(), recvd_hbs_[before - 1].data().counter())) {
    return false;
  }
  if (!is_leader_ && heartbeatSignedBy(li_, hb)) return aheadOfVerifiedLocked(li_, hb);
  const LeaderInfo* const predecessor = predecessorSigningLocked(hb);
  return predecessor != nullptr && aheadOfVerifiedLocked(*predecessor, hb);
}

const LeaderInfo* Runner::predecessorSigningLocked(const client::LPLHeartbeat& hb) const {
  if (heartbeatSignedBy(prev_li_, hb)) return &prev_li_;
  const bool takes_over = is_leader_ || me_.SamePerson(li_.leader);
  if (takes_over && !listed_lead_.leader.IsEmpty() && !listed_lead_.leader.SamePerson(li_.leader) &&
      heartbeatSignedBy(listed_lead_, hb)) {
    return &listed_lead_;
  }
  return nullptr;
}

bool Runner::aheadOfVerifiedLocked(const LeaderInfo& signer, const client::LPLHeartbeat& hb) const {
  const std::uint32_t t = hb.data().counter();
  const auto behind = [&](const verifiedLastHeartbeatInfo& verified) {
    const client::LPLHeartbeat newest = verified.get_hb();
    return heartbeatSignedBy(signer, newest) && !heartbeatCounterAhead(t, newest.data().counter());
  };
  // The chain's reference itself is news while it waits to be applied, once
  // it restarted the chain: its pass tries it again.
  if (verified_last_hb_ && behind(*verified_last_hb_) &&
      !(*verified_last_hb_ == verifiedLastHeartbeatInfo(hb) && !heartbeatAppliedLocked(hb))) {
    return false;
  }
  if (predecessor_hb_ && behind(predecessor_hb_->heartbeat)) return false;
  // Nor is one whose counter a follower's check refuses, though the chain's
  // reference is another leader's: a leader named again signed heartbeats
  // in its earlier lead that anybody may carry until its new lead's first
  // is verified here, and each would cost a failure towards the give-up.
  return is_leader_ || followersCounterAheadLocked(signer, hb);
}

bool Runner::followersCounterAheadLocked(const LeaderInfo& signer,
                                         const client::LPLHeartbeat& hb) const {
  try {
    checkHeartbeatCounter(signer, hb, false);
    return true;
  } catch (const HeartbeatException&) {
    return false;
  }
}

std::size_t Runner::NumQueuedHeartbeats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recvd_hbs_.size();
}

bool Runner::isBootstrapCtx(const std::shared_ptr<Context>& ctx) {
  return ctx->GetBoolValue(kBootstrapCtxKey).value_or(false);
}

std::shared_ptr<Context> Runner::bootstrapCtx(const std::shared_ptr<Context>& ctx) {
  auto clone = ctx->Clone();
  clone->SetBoolValue(kBootstrapCtxKey, true);
  // Cancelled with the worker's context: the take-down ends a bootstrap's
  // host waits as it ends the worker's own. One bootstrap runs at a time;
  // the callback of one that is over finds its context gone.
  ctx->RemoveCancelCallback(kBootstrapCtxKey);
  ctx->AddCancelCallback(kBootstrapCtxKey, [weak = std::weak_ptr<Context>(clone)] {
    if (const auto bootstrap = weak.lock()) bootstrap->Cancel();
  });
  // A callback added after a cancellation would only run on the next one.
  if (ctx->IsCanceled()) clone->Cancel();
  return clone;
}

void Runner::failBootstrapOnShutdown() {
  if (!bootstrap_status_->IsResolved()) {
    bootstrap_status_->SetException(
        std::make_exception_ptr(InternalError(1, "bootstrap won't happen since LPL has shutdown",
                                              static_cast<InternalErrorExtendedCode>(85))));
  }
}

}  // namespace jexobase::lpl
