#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/elapsed_time_exception.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "meeting/feature_flags.h"
#include "meeting/heartbeat_counter.h"
#include "meeting/host_read_failed.h"
#include "meeting/key_span.h"
#include "meeting/lpl.h"
#include "meeting/pkps.h"
#include "raradiver/signature_bytes.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr auto kAnnexMismatch = static_cast<HeartbeatFailureServerReason>(6);
constexpr auto kLeaderCounterBehind = static_cast<HeartbeatFailureServerReason>(7);
constexpr auto kFollowerCounterNotAhead = static_cast<HeartbeatFailureServerReason>(8);
constexpr auto kKeySequenceBehind = static_cast<HeartbeatFailureServerReason>(10);
constexpr auto kListBehindInUse = static_cast<HeartbeatFailureServerReason>(11);
constexpr auto kInUseBehindList = static_cast<HeartbeatFailureServerReason>(12);
constexpr auto kNoLeaderSigningKey = static_cast<HeartbeatFailureServerReason>(22);
constexpr auto kHeartbeatChainBroken = static_cast<HeartbeatFailureServerReason>(23);
constexpr auto kTailVersionMismatch = static_cast<HeartbeatFailureServerReason>(27);

// The chain check logs as the operation that runs it, whoever asks for it.
constexpr const char* kPrevHashCheck = "verifyHeartbeatPrevHash";

std::string found(std::string expected, std::string value) {
  return std::move(expected) + ", found " + std::move(value);
}

// Whether `generation` is within a list's lag of the signed one: the last
// generation of the key after the signed one's.
bool vouches(KeySpan span, std::uint32_t signed_generation, std::uint32_t generation) {
  // Widened: the keys after the last one's would wrap to 0.
  return std::uint64_t{generation} <=
         std::uint64_t{span.First(signed_generation)} + 2 * std::uint64_t{span.Generations()} - 1;
}

}  // namespace

Runner::HeartbeatChainStep Runner::checkHeartbeatPrevHash(const std::shared_ptr<Context>& ctx,
                                                          const client::LPLHeartbeat& hb) const {
  verifiedLastHeartbeatInfo received(hb);
  const std::string received_hex = hexEncodeUnchecked(received.get_hash());
  if (!verified_last_hb_) {
    Log(ctx, nullptr, kPrevHashCheck, __LINE__, "no last hb info setting: " + received_hex,
        LogLevel_Debug);
    return {std::move(received), hb_chain_failures_left_};
  }
  if (*verified_last_hb_ == received) {
    Log(ctx, nullptr, kPrevHashCheck, __LINE__, "hb the same, early out: " + received_hex,
        LogLevel_Debug);
    return {verified_last_hb_, hb_chain_failures_left_};
  }
  const client::LPLHeartbeatDataAnnex1& annex = hb.data().annex_1();
  if (annex.first_heartbeat()) {
    const std::string message = "first heartbeat received after other heartbeats";
    Log(ctx, nullptr, kPrevHashCheck, __LINE__, message, LogLevel_Error);
    throw HeartbeatException(message, kHeartbeatChainBroken);
  }
  const std::string prev = previousHeartbeatHashLocked(hb);
  if (prev.empty()) {
    Log(ctx, nullptr, kPrevHashCheck, __LINE__,
        "hb has no prev hash, accepting it: " + received_hex, LogLevel_Debug);
    return {std::move(received), hb_chain_failures_left_};
  }
  const std::array<std::uint8_t, 32> expected = verified_last_hb_->get_hash();
  Log(ctx, nullptr, kPrevHashCheck, __LINE__,
      "verified_prev_hash: " + hexEncodeUnchecked(expected) +
          " hb_prev_hash: " + hexEncodeUnchecked(prev) +
          " hb_chain_failures_left_: " + std::to_string(hb_chain_failures_left_),
      LogLevel_Debug);
  if (prev == hashToProtoBytes(expected)) {
    Log(ctx, nullptr, kPrevHashCheck, __LINE__, "setting normally: " + received_hex,
        LogLevel_Debug);
    HeartbeatChainStep step{std::move(received), 0};
    step.chains_on = true;
    return step;
  }
  const std::uint32_t reference_counter = verified_last_hb_->get_hb().data().counter();
  if (heartbeatCounterAhead(hb.data().counter(), reference_counter + 1)) {
    // The leader wrote a heartbeat between the reference and hb that never
    // reached this list: the store never took it, and the leader took it as
    // written when neither an echo nor a read back could tell. Nothing seen
    // here contradicts hb, so the chain starts again at it at no cost; it
    // must still be ahead of the reference. A heartbeat of the very next
    // counter that names another predecessor stays a break: the leader
    // signed two of one step.
    Log(ctx, nullptr, kPrevHashCheck, __LINE__,
        "a heartbeat between the reference and this one never came, restarting the chain at: " +
            received_hex,
        LogLevel_Info);
    return {std::move(received), hb_chain_failures_left_, true};
  }
  if (hb_chain_failures_left_ > 0) {
    // One break is forgiven before the chain has ever been seen intact: the
    // leader may have restarted its chain before this runner's first look.
    // The forgiven heartbeat, once its signature holds, is the chain's new
    // reference: cleared instead, a later bootstrap would take whatever
    // anybody stored under "hb" as its predecessor's list.
    Log(ctx, nullptr, kPrevHashCheck, __LINE__,
        "invalid previous heartbeat hash, but with remaining chain failures, restarting the "
        "chain at: " +
            received_hex,
        LogLevel_Debug);
    return {std::move(received), hb_chain_failures_left_ - 1, true};
  }
  const std::string message = "invalid previous heartbeat hash (no chain failures left)";
  Log(ctx, nullptr, kPrevHashCheck, __LINE__,
      message + ": " + hexEncodeUnchecked(expected) + " != " + hexEncodeUnchecked(prev),
      LogLevel_Error);
  // Reported as a break whatever comes of it, yet the chain starts again at
  // hb once the leader's signature and the counter hold: a heartbeat the
  // host lost on the way must cost one failure, never the meeting.
  return {std::move(received), 0, true, message};
}

void Runner::HeartbeatChainStep::throwIfBroken() const {
  if (broken) throw HeartbeatException(*broken, kHeartbeatChainBroken);
}

void Runner::recordHeartbeatChainStep(HeartbeatChainStep step) {
  verified_last_hb_ = std::move(step.record);
  hb_chain_failures_left_ = step.failures_left;
}

void Runner::takeHeartbeatChainStep(HeartbeatChainStep step) {
  // A heartbeat that holds in every way but its link to the reference
  // restarts the chain and still counts as the break it is: the leader's
  // heartbeat the host lost on the way costs one failure, never the meeting.
  // Its list waits for the next heartbeat, which chains on.
  const std::optional<std::string> broken = std::move(step.broken);
  const std::optional<std::uint32_t> seedless = step.seedless_generation;
  const std::uint32_t generation = step.generation;
  recordHeartbeatChainStep(std::move(step));
  if (broken) throw HeartbeatException(*broken, kHeartbeatChainBroken);
  awaited_generation_.reset();
  signed_generation_ = std::max(signed_generation_, generation);
  if (seedless) seedless_generation_ = seedless;
}

void Runner::verifyHeartbeatPrevHash(const std::shared_ptr<Context>& ctx,
                                     const client::LPLHeartbeat& hb) {
  HeartbeatChainStep step = checkHeartbeatPrevHash(ctx, hb);
  step.throwIfBroken();
  recordHeartbeatChainStep(std::move(step));
}

void Runner::verifyHeartbeatSig(const LeaderInfo& li, const client::LPLHeartbeat& hb) const {
  if (!annex1IsVerified(hb.data())) {
    throw HeartbeatException("hash mismatch on V1 annex of LPLHeartbeatData", kAnnexMismatch);
  }
  if (!li.signing_key) {
    throw HeartbeatException("no leader signing key", kNoLeaderSigningKey);
  }
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = PopulateLPLBinding(li);
  *material.mutable_data() = hb.data();
  SigningKeyVerifyingOnly(*li.signing_key)
      .Verify(CtxStrLPLSigMaterial, WoofDigest(material), DetachedSigFromBytes(hb.signature()));
}

bool Runner::heartbeatSignedBy(const LeaderInfo& signer, const client::LPLHeartbeat& hb) const {
  if (signer.leader.IsEmpty()) return false;
  try {
    verifyHeartbeatSig(signer, hb);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Runner::checkHeartbeatCounter(const LeaderInfo& li, const client::LPLHeartbeat& hb,
                                   bool restarts) const {
  const std::uint32_t t_h = hb.data().counter();
  const HeartbeatFailureServerReason not_ahead =
      is_leader_ ? kLeaderCounterBehind : kFollowerCounterNotAhead;
  // A successor whose host lost the newest lists of the lead given up or
  // followed here goes on from an older one, and counts on from that one's
  // counter: a list of its lead is judged against the heartbeat of that
  // lead it goes on from, or the first one, never against the newest seen
  // here. Neither does the chain's reference, the newest of that lead's
  // heartbeats, bound it.
  const std::optional<std::uint32_t> earlier_lead =
      is_leader_ ? std::nullopt : own_heartbeats_.CounterToPass(li.leader.ToMapKey(), hb);
  if (earlier_lead) {
    if (!heartbeatCounterAhead(t_h, *earlier_lead)) {
      throw HeartbeatException(
          found("expected t > " + std::to_string(*earlier_lead) + " (the lead before)",
                std::to_string(t_h)),
          not_ahead);
    }
  } else if (state_->has_t) {
    // A state that has applied nothing holds no counter to be behind.
    const std::uint32_t t_s = state_->t;
    if (is_leader_) {
      // A new leader takes over its predecessor's last heartbeat, which may
      // carry the counter it already holds.
      if (t_h != t_s && !heartbeatCounterAhead(t_h, t_s)) {
        throw HeartbeatException(found("expected t >= " + std::to_string(t_s), std::to_string(t_h)),
                                 not_ahead);
      }
    } else if (!heartbeatCounterAhead(t_h, t_s)) {
      throw HeartbeatException(found("expected t > " + std::to_string(t_s), std::to_string(t_h)),
                               not_ahead);
    }
  }
  // A restart stands in for the reference it replaces, so it must be newer
  // than that one too: the leader's heartbeat the host lost, carried again
  // later, is ahead of the applied state yet older than the reference.
  // Behind an earlier lead the reference may be a heartbeat of that lead
  // the successor never went on from, which bounds nothing; one the signer
  // itself signed bounds it all the same, as it counts on past every
  // counter it signed: an older one of its lists is a replay.
  if (restarts && verified_last_hb_ &&
      (!earlier_lead || heartbeatSignedBy(li, verified_last_hb_->get_hb()))) {
    const std::uint32_t t_r = verified_last_hb_->get_hb().data().counter();
    if (!heartbeatCounterAhead(t_h, t_r)) {
      throw HeartbeatException(
          found("expected t > " + std::to_string(t_r) + " (the chain's reference)",
                std::to_string(t_h)),
          not_ahead);
    }
  }
}

bool Runner::inUseGenerationSignedLocked() const {
  if (!in_use_generation_) return false;
  const std::uint32_t s = std::max(state_->mk_seqno, signed_generation_);
  return vouches(keySpanOf(feature_flags_), s, *in_use_generation_);
}

Runner::HeartbeatChainStep Runner::verifyHeartbeat(const std::shared_ptr<Context>& ctx,
                                                   const LeaderInfo& li,
                                                   const client::LPLHeartbeat& hb) {
  // Only a heartbeat the leader signed may become the chain's reference:
  // anyone can write "hb", and a forged one recorded would break the
  // genuine leader's chain. One that restarts the chain must be fresh as
  // well: a replayed older heartbeat of the leader's would stand in for the
  // one its next heartbeat names. The signature comes first: what a value
  // nobody signed names as its previous heartbeat says nothing of the
  // leader's chain, and read ahead of the leader's own heartbeat it would
  // pass for a break.
  verifyHeartbeatSig(li, hb);
  HeartbeatChainStep step = checkHeartbeatPrevHash(ctx, hb);
  try {
    checkHeartbeatCounter(li, hb, step.restarts);
    if (!is_leader_) own_heartbeats_.Verified(hb);
    step.seedless_generation = checkHeartbeatGenerations(ctx, hb);
    if (!is_leader_ && !li.leader.SamePerson(me_)) leadersListVerifiedLocked(hb);
    step.generation = hb.data().key_sequence();
  } catch (const HeartbeatException& e) {
    // A break stays reported as a break, whatever else is wrong with hb.
    if (e.get_reason() == kInUseBehindList) {
      awaitListedKeyLocked(std::move(step), hb);
    } else {
      step.throwIfBroken();
    }
    throw;
  } catch (const std::exception&) {
    // A break stays reported as a break, whatever else is wrong with hb.
    step.throwIfBroken();
    throw;
  }
  return step;
}

void Runner::awaitListedKeyLocked(HeartbeatChainStep step, const client::LPLHeartbeat& hb) {
  // Refused only for a key this follower lacks, the list is still the
  // leader's own, signed and counted on: it becomes the chain's reference
  // while the key is awaited, or every later list would break the chain
  // from the one before it. A break is still thrown as the break, once
  // recorded. Its generation is no signed one (nothing of the list is
  // taken), yet the leader's box of a later step of its key is judged
  // against it, not against the list applied last, as a step nobody named.
  takeHeartbeatChainStep(std::move(step));
  awaited_generation_ = std::max(awaited_generation_.value_or(0), hb.data().key_sequence());
}

std::optional<std::uint32_t> Runner::checkHeartbeatGenerations(const std::shared_ptr<Context>& ctx,
                                                               const client::LPLHeartbeat& hb) {
  // Behind a key made here in a lead given up, a successor's list need
  // follow only the list that lead took over from: the successor may never
  // have heard of the keys made since. Its counter is still checked.
  const std::uint32_t mk_s = successorsListFloorLocked();
  const std::uint32_t mk_h = hb.data().key_sequence();
  if (mk_h < mk_s) {
    throw HeartbeatException(
        found("expected mk_seqno >= " + hexEncodeIntWithPrefix(mk_s), hexEncodeIntWithPrefix(mk_h)),
        kKeySequenceBehind);
  }
  if (is_leader_ || isBootstrapCtx(ctx)) return std::nullopt;
  // A key made here in a lead given up vouches for no list, nor is a seed
  // made here one of the successor's: until its box came, the list's key is
  // one this follower lacks, and the boxes are read again.
  if (ownKeyOverLocked(mk_h)) {
    if (!boxedOverOwnLocked(mk_h)) return mk_h;
    return std::nullopt;
  }
  if (!in_use_generation_) {
    // A newcomer the list names keyed was boxed a seed; a box lost on the
    // way is still on the board, and nothing else would bring it before
    // the leader's next full rekey.
    if (state_->isKeyed(me_)) return mk_h;
    return std::nullopt;
  }
  // A list behind a box no signature vouches for is no stale one, nor does
  // the box tell whether the listed generation's box came.
  if (!inUseGenerationSignedLocked()) {
    if (!holdsGenerationLocked(mk_h)) return mk_h;
    return std::nullopt;
  }

  // The list may lag the key in use by one key (one full rekey when the
  // meeting ratchets), never lead it: compared in the keys' first
  // generations.
  const KeySpan span = keySpanOf(feature_flags_);
  const std::uint32_t g = span.First(*in_use_generation_);
  const std::uint32_t m = span.First(mk_h);
  const std::uint32_t d = span.Generations();
  // Widened: a generation in use below the lag has no list behind it.
  if (std::uint64_t{m} + d < g) {
    throw HeartbeatException(
        found("(in-use check, LPL behind) expected mk_seqno >= " + hexEncodeIntWithPrefix(g),
              hexEncodeIntWithPrefix(m)),
        kListBehindInUse);
  }
  if (m > g) {
    // The refusal is the report that this follower lacks the list's key.
    seedless_generation_ = mk_h;
    throw HeartbeatException(
        found("(in-use check, in-use behind) expected mk_seqno <= " + hexEncodeIntWithPrefix(g),
              hexEncodeIntWithPrefix(m)),
        kInUseBehindList);
  }
  // A later step of the key in use whose notices were lost (the mapping
  // that made it, the "mkg" that named it) is still one the list names and
  // this follower lacks: nothing else would bring it before a full key.
  if (mk_h > *in_use_generation_ && !holdsGenerationLocked(mk_h)) return mk_h;
  return std::nullopt;
}

ChainLinks Runner::verifyAndApplyHeartbeat(const std::shared_ptr<Context>& ctx,
                                           const LeaderInfo& li, const client::LPLHeartbeat& hb,
                                           MonotonicTimestampOptions options,
                                           std::unique_lock<std::mutex>& lock) {
  // The chain walk runs without the lock, while a leader change may replace
  // the runner's own leader description that li may refer to.
  const LeaderInfo leader = li;
  HeartbeatChainStep step = verifyHeartbeat(ctx, leader, hb);
  const client::LPLHeartbeatData& data = hb.data();
  const std::string tail = data.tail().hash_text();

  // Changes are made on copies and committed whole, so that a refused
  // heartbeat changes nothing a later one is judged by: its list reaches the
  // host, its departures the checks of device keys and key packs, its
  // members' key packs the participant map, the generation it names the
  // signed one and a seed it lacks the listener, and it becomes the chain's
  // reference and the peer clock's, only with the commit below. Refused by
  // the peer clock's check, it leaves only the step it shows, which a later
  // heartbeat the leader signed must confirm.
  State working = *state_;
  State::UIDByParticipant uids = uid_by_participant_;
  std::vector<Departure> departures;
  std::vector<PKP> key_packs;
  std::optional<ElapsedTimeChecker::Reading> peer_time;
  const std::string walked_from = tail_link_hash_;
  const bool chain_moved = tail != tail_link_hash_;
  ChainLinks links;
  try {
    const std::optional<UnreadPeerTime> unread = std::exchange(unread_peer_time_, std::nullopt);
    if (options == MonotonicTimestampOptions::Check && data.has_annex_1() && unread &&
        unread->heartbeat == verifiedLastHeartbeatInfo(hb)) {
      // Read again after the host failed a read of its list: judged by when
      // it came, not by how long the host failed.
      peer_time = unread->reading;
    } else if (options == MonotonicTimestampOptions::Check && data.has_annex_1()) {
      try {
        peer_time = elapsed_time_checker_.Check(data.annex_1().monotonic_time());
      } catch (const ElapsedTimeException& e) {
        // Come late, its list is refused; yet when it names the reference
        // it is the leader's own next step all the same, and the leader's
        // next heartbeat names it: a leader whose store took nothing for a
        // while writes its heartbeat again byte for byte, stale by then.
        // The chain goes on from it, or that next heartbeat would read as
        // a break. Nothing else is taken.
        const bool late = e.get_remote_elapsed_duration() < e.get_perceived_elapsed_duration();
        if (late && step.chains_on) recordHeartbeatChainStep(step);
        throw;
      }
    }
    if (chain_moved) {
      links = verifyAndApplyChainUpdateWithMutables(ctx, working, uids, departures, key_packs,
                                                    leader, tail, walked_from, lock);
      // The walk ran from the applied version up to the newest link's, which
      // must be the one the leader signed.
      if (!links.empty() && links[0].state().version() != data.version()) {
        throw HeartbeatException("tail link version " + std::to_string(links[0].state().version()) +
                                     " is not the heartbeat's " + std::to_string(data.version()),
                                 kTailVersionMismatch);
      }
    }
  } catch (const HostReadFailed&) {
    // A failed read is the host's, never the leader's break, and a break
    // met on the way waits to be judged until the read completes: thrown
    // as the break, the heartbeat would be dropped unrecorded, and each
    // later one would break the chain again, one failure each, until the
    // follower gave up on a leader that never broke it twice.
    if (peer_time) unread_peer_time_ = UnreadPeerTime{verifiedLastHeartbeatInfo(hb), *peer_time};
    throw;
  } catch (const std::exception&) {
    step.throwIfBroken();
    throw;
  }
  working.t = data.counter();
  working.has_t = true;
  working.v = data.version();
  working.mk_seqno = data.key_sequence();
  working.reset_fails(GetClock()->MonotonicTime());

  // The commit: hb becomes the chain's reference, and then only a break,
  // thrown before anything else is taken, refuses it.
  takeHeartbeatChainStep(std::move(step));
  const bool locked_before = state_->is_locked;
  if (chain_moved) hearVerifiedDeparturesLocked(*state_, *state_, working);
  *state_ = std::move(working);
  Log(ctx, nullptr, __func__, __LINE__,
      "list taken: " + hexEncodeUnchecked(verified_last_hb_->get_hash()), LogLevel_Debug);
  keyListedLocked(*state_);
  uid_by_participant_ = std::move(uids);
  if (peer_time) elapsed_time_checker_.Commit(*peer_time);
  if (chain_moved) {
    if (!is_leader_) tail_link_hash_ = tail;
    keyPacks().MapParticipants(key_packs);
    for (const Departure& departure : departures) trackDeparture(ctx, departure);
    opic_sender_.Send(ctx, *state_, leader.leader);
  }
  retireAnsweredLockRequestLocked(ctx, leader, links, walked_from, locked_before);
  if (!is_leader_) {
    next_ = nullptr;
    // A successor's lists chain on from its own; a follower's bootstrap
    // may apply this device's own last one first.
    if (!leader.leader.SamePerson(me_)) {
      own_heartbeats_.Followed(leader.leader.ToMapKey(), hb);
      if (chain_moved) {
        deleteEndedLeadLinksLocked(ctx, links);
        // What this device verified of a writer the list records gone
        // may be known to no lead: its own lead that verified it may have
        // ended before listing the departure.
        deleteMeetingValues(ctx, takeGoneWritersLinksLocked());
      }
    }
    // A follower holding a verified list is bootstrapped, whatever its
    // bootstrap's own read found: a lead it takes later keys from here.
    if (!bootstrap_status_->IsResolved()) bootstrap_status_->SetValue(Empty{});
    // A seed of the listed key that an earlier leader's pairwise key sealed
    // ahead of every list is one its host knows: the leader's own box of
    // it, lost on the way, is read again as if no seed were held.
    if (heartbeat_listener_->OnListedGeneration(data.key_sequence(),
                                                leader.leader.get_participant())) {
      seedless_generation_ = data.key_sequence();
    }
  }
  notifyKeyGenerationFromHeartbeatLocked(ctx, data.key_sequence());
  return links;
}

}  // namespace jexobase::lpl
