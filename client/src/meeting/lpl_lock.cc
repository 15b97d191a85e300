#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/participant_roles.h"
#include "client/meeting.pb.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "core/require_worker_thread.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/heartbeat_counter.h"
#include "meeting/lpl.h"
#include "meeting/pkps.h"
#include "meeting/post_to_user.h"
#include "meeting/rejection_signature.h"
#include "meeting/relock.h"
#include "raradiver/signature_bytes.h"
#include "runtime/i_jexo_app_adapter.h"
#include "util/bool_text.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr auto kExtCodeNotCohost = static_cast<InternalErrorExtendedCode>(82);

// Late heartbeats of one predecessor judged and found wanting before the
// rest of them are ignored for this leadership: each costs a run of reads.
constexpr std::size_t kWantingLateHeartbeats = 3;

// Retries of a follower's lock request signed at one tail before it is
// given up: a leader that takes a request makes a link, so its list not
// moving says it refused them.
constexpr std::uint64_t kSameTailRetries = 3;

// What a lock change asked of this runner is logged under, whoever asked.
constexpr const char* kSetMeetingLock = "SetMeetingLock";

std::string bit(bool value) { return value ? "1" : "0"; }
bool mayLock(const ParticipantRoles& roles) { return roles.IsCohost() || roles.IsHost(); }

// A lock request of the leader's own, asked of nobody.
client::MeetingLockRequest ownLockRequest(bool lock) {
  client::MeetingLockRequest request;
  request.mutable_sigmat_transport()->set_lock(lock);
  return request;
}

// What a lock request signs: its transport and the newest chain link as the
// signer's list knows it. The tail is never sent, so a request verifies only
// while signer and leader agree on it.
std::array<std::uint8_t, 32> lockRequestDigest(
    const client::MeetingLockRequestSigMaterialTransport& transport, const std::string& tail) {
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = transport;
  material.mutable_tail()->set_hash_text(tail);
  return WoofDigest(material);
}

}  // namespace

// The operations that take mutex_ themselves (SetMeetingLock and
// HandleMeetingLockRequest), and readLockRoles for the worker's checks, copy
// what they need of the runner's state under it and ask the host for roles
// without it: the host answers on its main thread. Every other operation
// here runs with mutex_ held.

void Runner::SetMeetingLock(const std::shared_ptr<Context>& ctx, bool lock) {
  setMeetingLockFor(ctx, lock, LockWord::kOwn);
}

void Runner::setMeetingLockFor(const std::shared_ptr<Context>& ctx, bool lock, LockWord word) {
  RequireWorkerThread(*ctx, kSetMeetingLock, __LINE__);
  const TraceLogger trace(ctx, "is_locked: " + bit(lock), this, kSetMeetingLock, __LINE__);
  MeetingParticipant own;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    own = me_.get_participant();
  }
  const bool allowed =
      mayLock(GetJa()->GetParticipantRoles(ctx, app_, meeting_desc_, own, own, *GetClock()));
  std::optional<client::MeetingLockRequest> request;
  LockRequestBasis basis;
  LeaderInfo leader;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Log(ctx, nullptr, kSetMeetingLock, __LINE__,
        "is leader:" + bit(is_leader_) + " allowed: " + bit(allowed) + " is_locked: " + bit(lock),
        LogLevel_Debug);
    // The leader applies the state without asking anyone; a follower that
    // is neither host nor co-host changes nothing.
    if (is_leader_) setLockAsLeaderLocked(ctx, lock, word);
    if (is_leader_ || !allowed) return;
    leader = li_;
    basis = {tail_link_hash_, state_->v};
    request = createMeetingLockRequest(ctx, lock);
  }
  PostMessageToUser(ctx, *GetManager(), app_, meeting_desc_, own,
                    kBulletinBoardCategoryMeetingLockRequest, *request,
                    leader.leader.get_participant());
  std::lock_guard<std::mutex> guard(mutex_);
  setPendingMeetingLockReqLocked(ctx, *request, leader.leader.ToMapKey(), word, std::move(basis));
  // This participant may have taken up the lead since it asked, and its
  // own request reaches nobody who would apply it.
  applyPendingLockAsLeaderLocked(ctx, kSetMeetingLock);
}

void Runner::HandleMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                      const ParticipantInfoUser& author,
                                      const client::MeetingLockRequest& request) {
  RequireWorkerThread(*ctx, "HandleMeetingLockRequest", __LINE__);
  const bool lock = request.sigmat_transport().lock();
  const TraceLogger trace(ctx, author.printf_short() + " " + bit(lock), this, __func__, __LINE__);
  MeetingParticipant own;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!is_leader_) {
      Log(ctx, nullptr, __func__, __LINE__, "not the leader, ignoring", LogLevel_Debug);
      return;
    }
    own = me_.get_participant();
  }
  const bool allowed = mayLock(GetJa()->GetParticipantRoles(ctx, app_, meeting_desc_, own,
                                                            author.get_participant(), *GetClock()));
  bool keyed = false;
  std::string tail;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    keyed = keyedForLockRequestLocked(author);
    tail = tail_link_hash_;
  }
  // Until its first link a leader has no tail, and a request signed against
  // none is what every follower signs right after any leader change: one
  // carried again from an earlier change would verify as a fresh word.
  if (tail.empty()) {
    Log(ctx, nullptr, __func__, __LINE__, "no link of this leader yet, ignoring", LogLevel_Debug);
    return;
  }
  if (!allowed || !keyed) {
    throw InternalError(1, "rejecting request, author is not a co-host " + author.printf(),
                        kExtCodeNotCohost);
  }
  const PKP& pkp = pkps_->GetForMeetingParticipant(ctx, author.get_participant());
  pkp.device_signing_key.Verify(CtxStrMeetingLockRequestMaterial,
                                lockRequestDigest(request.sigmat_transport(), tail),
                                DetachedSigFromBytes(request.signature()));
  Log(ctx, nullptr, __func__, __LINE__, "signature valid, setting meeting lock: " + boolText(lock),
      LogLevel_Debug);
  SetMeetingLock(ctx, lock);
}

Runner::LockRoles Runner::checkMeetingLocks(const std::shared_ptr<Context>& ctx,
                                            std::unique_lock<std::mutex>& lock) {
  const LockRoles roles = readLockRoles(ctx, lock);
  checkServerMeetingLock(ctx, roles);
  if (is_leader_) checkMeetingLockRequest(ctx, li_, roles);
  return roles;
}

Runner::LockRoles Runner::readLockRoles(const std::shared_ptr<Context>& ctx,
                                        std::unique_lock<std::mutex>& lock) {
  const bool server_mismatch = server_meeting_lock_ != state_->is_locked;
  // A follower's request stays open until a link answers it, even while the
  // list shows what it asks.
  const bool request_open = pending_lock_request_ && !is_leader_;
  if (!server_mismatch && !request_open) return {};
  const MeetingParticipant own = me_.get_participant();
  std::optional<MeetingParticipant> leader;
  if (server_mismatch && !is_leader_ && !li_.leader.SamePerson(ParticipantInfoUser())) {
    leader = li_.leader.get_participant();
  }
  // The host answers on its main thread, which may itself be waiting for
  // the lock.
  LockRoles roles;
  roles.lock_requests_made = lock_requests_made_;
  lock.unlock();
  const Relock relock(lock);
  roles.me = mayLock(GetJa()->GetParticipantRoles(ctx, app_, meeting_desc_, own, own, *GetClock()));
  if (leader) {
    roles.leader =
        mayLock(GetJa()->GetParticipantRoles(ctx, app_, meeting_desc_, own, *leader, *GetClock()));
  }
  return roles;
}

client::MeetingLockRequest Runner::createMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                                            bool lock) {
  client::MeetingLockRequest request;
  request.mutable_sigmat_transport()->set_lock(lock);
  const auto digest = lockRequestDigest(request.sigmat_transport(), tail_link_hash_);
  request.set_signature(
      DetachedSigToBytes(ctx->GetDeviceKey().Sign(CtxStrMeetingLockRequestMaterial, digest)));
  return request;
}

client::MeetingLockRequest Runner::postMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                                          const LeaderInfo& leader, bool lock) {
  const TraceLogger trace(ctx, "lock_meeting: " + bit(lock), this, __func__, __LINE__);
  auto request = createMeetingLockRequest(ctx, lock);
  PostMessageToUser(ctx, *GetManager(), app_, meeting_desc_, me_.get_participant(),
                    kBulletinBoardCategoryMeetingLockRequest, request,
                    leader.leader.get_participant());
  return request;
}

void Runner::setPendingMeetingLockReqLocked(const std::shared_ptr<Context>& ctx,
                                            const client::MeetingLockRequest& request,
                                            std::optional<MeetingParticipant::MapKey> asked_of,
                                            LockWord word, LockRequestBasis basis) {
  const TraceLogger trace(ctx, "lock: " + boolText(request.sigmat_transport().lock()), this,
                          __func__, __LINE__);
  pending_lock_request_ = std::make_unique<pendingMeetingLockRequest>();
  ++lock_requests_made_;
  pending_lock_request_->request = request;
  pending_lock_request_->asked_of = std::move(asked_of);
  pending_lock_request_->word = word;
  pending_lock_request_->basis = std::move(basis);
}

void Runner::retireAnsweredLockRequestLocked(const std::shared_ptr<Context>& ctx,
                                             const LeaderInfo& leader, const ChainLinks& links,
                                             const std::string& walked_from, bool locked_before) {
  if (!pending_lock_request_ || pending_lock_request_->asked_of != leader.leader.ToMapKey()) {
    return;
  }
  const LockRequestBasis& basis = pending_lock_request_->basis;
  const bool requested = pending_lock_request_->request.sigmat_transport().lock();
  // Oldest first. What the list showed before a link is known within the
  // walk, and where the walk goes on from the list this follower held.
  std::optional<bool> before;
  if (!links.empty() && !walked_from.empty() && links.rbegin()->prev().hash_text() == walked_from) {
    before = locked_before;
  }
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    const bool locked = link->state().annex_1().locked();
    const bool changed = before && *before != locked;
    before = locked;
    if (link->state().version() <= basis.version) continue;
    const char* why = nullptr;
    if (changed && locked != requested) {
      why = "a newer word changed the lock, retiring";
    } else if (changed || (locked == requested && !basis.tail.empty())) {
      // Applied once: a later change of the list is not undone by it.
      why = "request satisfied, retiring";
    }
    if (why == nullptr) continue;
    pending_lock_request_.reset();
    Log(ctx, nullptr, __func__, __LINE__, why, LogLevel_Debug);
    return;
  }
}

void Runner::setMeetingLockState(const std::shared_ptr<Context>& ctx, bool lock, LockWord word) {
  const TraceLogger trace(ctx, "(forcing heartbeat) is_locked: " + bit(lock), this, __func__,
                          __LINE__);
  if (word == LockWord::kOwn) own_lock_word_taken_ = true;
  if (word == LockWord::kServer) server_lock_word_taken_ = true;
  if (!unpublished_lock_) unpublished_lock_ = UnpublishedLock{lock, state_->is_locked};
  unpublished_lock_->requested = lock;
  state_->is_locked = lock;
  force_heartbeat_ = true;
  force_link_ = true;
  GetClock()->cond_notify_all(&cv_);
}

void Runner::checkMeetingLockRequest(const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
                                     const LockRoles& roles) {
  if (!pending_lock_request_) return;
  // A list that shows the requested state does not retire the request by
  // itself (retireAnsweredLockRequestLocked): it may be one the leader made
  // before it took the request, which a later word may still change.
  const bool requested = pending_lock_request_->request.sigmat_transport().lock();
  if (applyPendingLockAsLeaderLocked(ctx, __func__)) return;
  // Roles not read for this pass (the runner changed while the host was
  // asked), or read before the request was made (the host may have made
  // this device a co-host just before it asked), are asked again in the
  // next.
  if (!roles.me || roles.lock_requests_made != lock_requests_made_) return;
  if (!*roles.me) {
    pending_lock_request_.reset();
    Log(ctx, nullptr, __func__, __LINE__, "no longer a co-host, retiring", LogLevel_Debug);
    return;
  }
  ++pending_lock_request_->checks;
  // The leader may have missed the request, or the list moved on and left
  // it unverifiable: every second check sends a freshly signed one, once
  // there is a tail to sign it against.
  if (!shouldRetryMeetingLockRequest() || tail_link_hash_.empty()) return;
  const std::uint64_t same_tail_retries = tail_link_hash_ == pending_lock_request_->basis.tail
                                              ? pending_lock_request_->same_tail_retries + 1
                                              : 0;
  if (same_tail_retries > kSameTailRetries) {
    pending_lock_request_.reset();
    Log(ctx, nullptr, __func__, __LINE__,
        "the leader's list did not move for the request, retiring", LogLevel_Info);
    return;
  }
  // Signed anew, it is still the word it was.
  setPendingMeetingLockReqLocked(ctx, postMeetingLockRequest(ctx, leader, requested),
                                 leader.leader.ToMapKey(), pending_lock_request_->word,
                                 {tail_link_hash_, state_->v});
  pending_lock_request_->same_tail_retries = same_tail_retries;
}

bool Runner::applyPendingLockAsLeaderLocked(const std::shared_ptr<Context>& ctx,
                                            const char* caller) {
  // A leader whose lead moved on keeps the request for the next leader.
  if (!pending_lock_request_ || taking_over_list_ || leadershipLostLocked()) return false;
  Log(ctx, nullptr, caller, __LINE__, "we are the leader now, setting lock state", LogLevel_Debug);
  const bool requested = pending_lock_request_->request.sigmat_transport().lock();
  const LockWord word = pending_lock_request_->word;
  pending_lock_request_.reset();
  setMeetingLockState(ctx, requested, word);
  return true;
}

void Runner::lockPublishedLocked(const State& published) {
  if (!unpublished_lock_) return;
  if (published.is_locked == unpublished_lock_->requested) {
    unpublished_lock_.reset();
    return;
  }
  // Changed again while the heartbeat was written: the next one publishes it.
  unpublished_lock_->published = published.is_locked;
}

void Runner::requeueUnpublishedLockLocked(const std::shared_ptr<Context>& ctx) {
  if (!unpublished_lock_) return;
  const UnpublishedLock unpublished = *std::exchange(unpublished_lock_, std::nullopt);
  state_->is_locked = unpublished.published;
  if (pending_lock_request_) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "the lead moved on before the lock was published, keeping it for the next leader: " +
          bit(unpublished.requested),
      LogLevel_Info);
  setPendingMeetingLockReqLocked(ctx, ownLockRequest(unpublished.requested), std::nullopt);
}

void Runner::setLockAsLeaderLocked(const std::shared_ptr<Context>& ctx, bool lock, LockWord word) {
  if (taking_over_list_) {
    // Asked of nobody: the bootstrap applies it to the list it takes over.
    setPendingMeetingLockReqLocked(ctx, ownLockRequest(lock), std::nullopt, word);
    return;
  }
  setMeetingLockState(ctx, lock, word);
}

bool Runner::lockWordStandsLocked(LockWord word) const {
  switch (word) {
    case LockWord::kOwn:
      return true;
    case LockWord::kServer:
      // The server's lock that it has since lifted again says nothing
      // newer than the predecessor.
      return server_meeting_lock_;
    case LockWord::kPredecessor:
    case LockWord::kEarlierLead:
      return false;
  }
  return false;
}

bool Runner::ownLockWordLocked() const {
  return own_lock_word_taken_ ||
         (server_lock_word_taken_ && lockWordStandsLocked(LockWord::kServer)) ||
         (pending_lock_request_ && lockWordStandsLocked(pending_lock_request_->word));
}

void Runner::takePredecessorLockLocked(const std::shared_ptr<Context>& ctx,
                                       const client::LPLHeartbeat& hb,
                                       std::unique_lock<std::mutex>& lock) {
  if (!predecessor_hb_ || leadershipLostLocked()) return;
  const verifiedLastHeartbeatInfo delivered(hb);
  if (lateHeartbeatIgnoredLocked(delivered)) return;
  const PredecessorHeartbeat judged = *predecessor_hb_;
  const client::LPLHeartbeat last = judged.heartbeat.get_hb();
  const client::LPLHeartbeatData& data = hb.data();
  try {
    verifyHeartbeatSig(judged.author, hb);
  } catch (const std::exception&) {
    // This leader's own, or written by anybody else: no request at all.
    return;
  }
  // Only the predecessor signs its heartbeats, so whatever it signed in
  // between, the newest carries the lock as it left it: one ahead of the
  // last judged is judged, and one behind it, written back, changes nothing.
  if (!heartbeatCounterAhead(data.counter(), last.data().counter()) ||
      data.annex_1().first_heartbeat()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "a heartbeat of the previous leader that is not ahead of the last one judged, ignoring: "
        "t: " +
            std::to_string(data.counter()),
        LogLevel_Info);
    return;
  }
  const std::string& tail = data.tail().hash_text();
  bool locked = judged.locked;
  bool allowed = false;
  bool wanting = false;
  if (tail != last.data().tail().hash_text()) {
    const MeetingParticipant own = me_.get_participant();
    lock.unlock();
    const Relock relock(lock);
    try {
      // Every link carries its list's lock state, and the signed tail names
      // the newest one.
      client::LPLChainLink link;
      fetchLink(ctx, own, judged.author, tail, link);
      verifyLink(ctx, link, tail);
      if (link.state().version() != data.version()) {
        Log(ctx, nullptr, __func__, __LINE__,
            "the previous leader's tail link is not of its heartbeat's version, ignoring",
            LogLevel_Info);
        wanting = true;
      } else {
        locked = link.state().annex_1().locked();
        if (locked != judged.locked) {
          allowed = mayLock(GetJa()->GetParticipantRoles(
              ctx, app_, meeting_desc_, own, judged.author.leader.get_participant(), *GetClock()));
        }
      }
    } catch (const TakeDown&) {
      // The meeting's leave gave the read up: nothing to read again later.
      throw;
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          std::string("the previous leader's later list not read: ") + e.what(), LogLevel_Info);
      wanting = true;
    }
  }
  // Judged against a reference another delivery has moved on meanwhile, or
  // for a lead that is no longer this one: nothing.
  if (leadershipLostLocked() || !predecessor_hb_ ||
      !(predecessor_hb_->heartbeat == judged.heartbeat)) {
    return;
  }
  if (wanting) {
    rememberWantingLateHeartbeatLocked(ctx, delivered);
    return;
  }
  predecessor_hb_ = PredecessorHeartbeat{judged.author, delivered, locked};
  // Unchanged, the predecessor asked for nothing. Changed, it is applied
  // even when the list already shows it: while the list is taken over, an
  // earlier request may still wait, and the later one replaces it.
  if (locked == judged.locked) return;
  if (!allowed || !keyedForLockRequestLocked(judged.author.leader)) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the previous leader may not lock, ignoring its lock: " + bit(locked), LogLevel_Info);
    return;
  }
  // Whatever the predecessor signed, it signed before the lead moved: a
  // word this leadership has taken since, or one waiting for it, is newer.
  if (ownLockWordLocked()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the previous leader changed the lock before a newer word this leader took, ignoring: " +
            bit(locked),
        LogLevel_Info);
    return;
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "the previous leader changed the lock after the lead moved, applying: " + bit(locked),
      LogLevel_Info);
  setLockAsLeaderLocked(ctx, locked, LockWord::kPredecessor);
}

bool Runner::lateHeartbeatIgnoredLocked(const verifiedLastHeartbeatInfo& hb) const {
  if (wanting_late_hbs_.size() >= kWantingLateHeartbeats) return true;
  return std::find(wanting_late_hbs_.begin(), wanting_late_hbs_.end(), hb.get_hash()) !=
         wanting_late_hbs_.end();
}

void Runner::rememberWantingLateHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                                const verifiedLastHeartbeatInfo& hb) {
  if (lateHeartbeatIgnoredLocked(hb)) return;
  wanting_late_hbs_.push_back(hb.get_hash());
  if (wanting_late_hbs_.size() < kWantingLateHeartbeats) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "the previous leader's late heartbeats were found wanting " +
          std::to_string(wanting_late_hbs_.size()) +
          " times, ignoring the rest of them while this device leads",
      LogLevel_Info);
}

void Runner::checkServerMeetingLock(const std::shared_ptr<Context>& ctx, const LockRoles& roles) {
  const TraceLogger trace(
      ctx, "server: " + boolText(server_meeting_lock_) + " lpl: " + boolText(state_->is_locked),
      this, __func__, __LINE__);
  if (server_meeting_lock_ == state_->is_locked || !roles.me.value_or(false)) return;
  if (!li_.leader.SamePerson(ParticipantInfoUser()) && !is_leader_) {
    if (!roles.leader) return;
    Log(ctx, nullptr, __func__, __LINE__,
        "leader may lock: " + bit(*roles.leader) + " p: " + li_.leader.get_participant().printf(),
        LogLevel_Debug);
    if (*roles.leader) {
      Log(ctx, nullptr, __func__, __LINE__,
          "server lock mismatch, but leader is a host, deferring to them", LogLevel_Debug);
      return;
    }
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "setting server lock: state: " + boolText(state_->is_locked) +
          " server: " + boolText(server_meeting_lock_),
      LogLevel_Debug);
  GetJa()->OnMeetingLockChanged(ctx, app_, meeting_desc_, me_.get_participant(), state_->is_locked);
}

void Runner::sendMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                      const ParticipantInfoUser& user) {
  const auto rejection =
      SignRejection<client::MeetingLockRejectionSigMaterial, client::MeetingLockRejection>(
          ctx->GetDeviceKey(), CtxStrMeetingLockRejectionMaterial);
  PostMessageToUser(ctx, *GetManager(), app_, meeting_desc_, me_.get_participant(),
                    kBulletinBoardCategoryMeetingLockRejection, rejection, user.get_participant());
}

bool Runner::shouldRetryMeetingLockRequest() const {
  return pending_lock_request_ && pending_lock_request_->checks > 1;
}

}  // namespace jexobase::lpl
