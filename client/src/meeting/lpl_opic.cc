#include "meeting/lpl_opic.h"

#include <exception>
#include <gsl/narrow>
#include <iterator>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/library_thread.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "identity/meeting_identities_manager.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"

namespace jexobase::lpl {
namespace {

const std::string kLogPrefix = "logOPIC: ";
// The log block shows at most this many keyed and left entries each.
constexpr std::size_t kLoggedUsers = 52;

// Adds to `out` every entry of `now` that `before` lacks or holds
// differently, in the order of `now`.
template <typename Key, typename KeyGetter>
void addChanged(const UserCollection<Key, KeyGetter>& before,
                const UserCollection<Key, KeyGetter>& now, UserCollection<Key, KeyGetter>& out) {
  for (const auto& entry : now) {
    const ParticipantInfoUser* old_entry = before.find(KeyGetter{}(entry));
    if (old_entry == nullptr || !old_entry->SameComplete(entry)) {
      out.insert_at_back(entry, mergeParticipantUserWhole);
    }
  }
}

}  // namespace

OnParticipantInfoChangedSender::OnParticipantInfoChangedSender(
    const std::shared_ptr<Context>& ctx, GlobalContext* gctx, IJexoMeetingApp* app,
    const MeetingDesc& meeting_desc, const MeetingParticipant& me,
    identity::ISelfIdentityCallback* self_callback, bool make_identities_manager)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LPL-OPICSender",
                     meeting_desc.printf_short() + "," + me.printf_short()),
      app_(app),
      meeting_desc_(meeting_desc),
      me_(me) {
  if (make_identities_manager) {
    mim_ = std::make_unique<identity::MeetingIdentitiesManager>(ctx, gctx, app, *this,
                                                                self_callback, meeting_desc, me);
  }
  worker_thread_ =
      std::make_unique<Thread>("opic_worker", &OnParticipantInfoChangedSender::workerLoop, this);
}

// An owner that skipped Shutdown would otherwise leave the worker running
// on a destroyed sender.
OnParticipantInfoChangedSender::~OnParticipantInfoChangedSender() {
  Shutdown(Context::NewWorkerThreadContext(Context::NONE));
}

void OnParticipantInfoChangedSender::Send(const std::shared_ptr<Context>& ctx, const State& state,
                                          const ParticipantInfoUser& leader) {
  const TraceLogger trace(ctx, "Send: " + leader.printf(), this, "Send", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  queued_state_ = state;
  has_queued_ = true;
  leader_ = leader;
}

void OnParticipantInfoChangedSender::SetLeader(const std::shared_ptr<Context>& ctx,
                                               const ParticipantInfoUser& leader) {
  const TraceLogger trace(ctx, "SetLeader: " + leader.printf(), this, "SetLeader", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  leader_ = leader;
}

ParticipantInfo OnParticipantInfoChangedSender::GetParticipantInfoAndClearPending(
    const std::shared_ptr<Context>& ctx) {
  unsigned cleared = 0;
  ParticipantInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the host's own thread may take events out of its queue. Asked
    // from one of the library's threads (a web request's handler), the
    // events stay: delivered in order, they bring the host to the very
    // state answered here.
    if (!LibraryThread::Current()) cleared = GetJa()->ClearOPICs(ctx, meeting_desc_, me_);
    info = makeParticipantInfo(sent_state_, leader_);
  }
  // After the lock: on the host's thread the line reaches it at once.
  Log(ctx, nullptr, "GetParticipantInfoAndClearPending", __LINE__,
      "cleared " + std::to_string(cleared) + " OPIC events", LogLevel_Debug);
  return info;
}

void OnParticipantInfoChangedSender::SendUserIdentity(const std::shared_ptr<Context>& ctx,
                                                      const MeetingParticipant& participant,
                                                      const ParticipantInfoUserIdentity& identity,
                                                      const std::string& failure_reason) {
  const TraceLogger trace(ctx, "SendUserIdentity: " + participant.printf(), this,
                          "SendUserIdentity", __LINE__);
  if (!failure_reason.empty()) {
    Log(ctx, nullptr, "SendUserIdentity", __LINE__, "failing identity, reason: " + failure_reason,
        LogLevel_Error);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!currentStateLocked().keyed.contains(participant.ToMapKey())) {
    Log(ctx, nullptr, "SendUserIdentity", __LINE__,
        "user not in state nor queued, not setting identity", LogLevel_Debug);
    return;
  }
  Log(ctx, nullptr, "SendUserIdentity", __LINE__, "setting user identity to: " + identity.printf(),
      LogLevel_Debug);
  if (identity.get_has_idp_attestation()) {
    Log(ctx, nullptr, "SendUserIdentity", __LINE__,
        "has IDP attestation: " + identity.get_identity_attestation_data().printf(),
        LogLevel_Debug);
  }
  identities_.insert_or_assign(participant.ToMapKey(), identity);
  if (!has_queued_) {
    // The next tick merges the identity into a copy of what the host knows
    // and reports the entry that changed.
    queued_state_ = sent_state_;
    has_queued_ = true;
    Log(ctx, nullptr, "SendUserIdentity", __LINE__, "requeued state", LogLevel_Debug);
  }
}

void OnParticipantInfoChangedSender::OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                                                            const MeetingParticipant& participant) {
  const TraceLogger trace(ctx, "mp: " + participant.printf(), this, "OnIdentitySharingToken",
                          __LINE__);
  if (!mim_) {
    Log(ctx, nullptr, "OnIdentitySharingToken", __LINE__, "mim_ is nullptr, bailing out",
        LogLevel_Debug);
    return;
  }
  ParticipantInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const ParticipantInfoUser* entry = currentStateLocked().keyed.find(participant.ToMapKey());
    if (entry == nullptr) {
      Log(ctx, nullptr, "OnIdentitySharingToken", __LINE__,
          std::string("user is not in state (has_queued: ") + (has_queued_ ? "true" : "false") +
              ")",
          LogLevel_Debug);
      return;
    }
    info.keyed.push_back(*entry);
    info.total_keyed = gsl::narrow<std::uint32_t>(sent_state_.keyed.size());
  }
  Log(ctx, nullptr, "OnIdentitySharingToken", __LINE__, "passing user to MIM", LogLevel_Debug);
  mim_->ProcessParticipantInfo(ctx, info);
}

void OnParticipantInfoChangedSender::OnIdentitySharingTokensReady(
    const std::shared_ptr<Context>& ctx) {
  if (!mim_) {
    Log(ctx, nullptr, "OnIdentitySharingTokensReady", __LINE__, "mim_ is nullptr, bailing out",
        LogLevel_Debug);
    return;
  }
  ParticipantInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Log(ctx, nullptr, "OnIdentitySharingTokensReady", __LINE__, "passing entire state to MIM",
        LogLevel_Debug);
    info = makeParticipantInfo(currentStateLocked(), leader_);
  }
  mim_->ProcessParticipantInfo(ctx, info);
}

void OnParticipantInfoChangedSender::Shutdown(const std::shared_ptr<Context>& ctx) {
  std::call_once(shutdown_once_, [this, &ctx] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      should_shutdown_ = true;
      GetClock()->cond_notify_all(&cv_);
    }
    if (mim_) mim_->Shutdown(ctx);
    worker_thread_->join();
  });
}

void OnParticipantInfoChangedSender::workerLoop() {
  for (;;) {
    const auto ctx = Context::NewWorkerThreadContext(Context::NONE);
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      // Send does not wake the worker: the lists handed over within one
      // interval are compared once, the newest only.
      GetClock()->cond_wait_for(&cv_, lock, opic_interval, [this] { return should_shutdown_; });
      if (should_shutdown_) return;
      tickLocked(ctx, lock);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, "workerLoop", __LINE__, std::string("unexpected error: ") + e.what(),
          FailureLogLevel(std::current_exception()));
    }
  }
}

bool OnParticipantInfoChangedSender::tickLocked(const std::shared_ptr<Context>& ctx,
                                                std::unique_lock<std::mutex>& lock) {
  if (!has_queued_) return false;
  mergeIdentitiesToQueueLocked();

  ParticipantInfo diff = getDiff(sent_state_, queued_state_, leader_);
  // What the host is told is what it knows from now on, also when the
  // callback below fails: a difference is never delivered twice.
  for (const auto& user : diff.keyed) sent_state_.addKeyedParticipant(user, nullptr);
  for (const auto& user : diff.left) sent_state_.removeParticipant(user, nullptr);
  for (const auto& user : diff.kicked) sent_state_.kickParticipant(user, nullptr);
  // The totals are the list's own, not a count of the entries the host saw:
  // entries that came and went between two comparisons never reach it.
  sent_state_.left_count = diff.total_left;
  sent_state_.kicked_count = diff.total_kicked;
  sent_state_.is_locked = diff.is_locked;
  // A take-over keeps the list it took over: the new leader alone is news,
  // and a host never told of it would show the one gone.
  const bool leader_changed = !(leader_.ToMapKey() == sent_leader_.ToMapKey());
  sent_leader_ = leader_;

  if (diff.keyed.empty() && diff.left.empty() && diff.kicked.empty() && !diff.counters_changed &&
      !leader_changed) {
    Log(ctx, nullptr, "tickLocked", __LINE__, "skipping empty diff", LogLevel_Debug);
    has_queued_ = false;
    return false;
  }
  log(ctx, queued_state_, diff, "Send");
  GetJa()->OnParticipantInfoChanged(ctx, app_, meeting_desc_, me_, diff);
  has_queued_ = false;
  queued_state_ = State();

  if (mim_) {
    diff.keyed = std::move(diff.newly_keyed);
    diff.newly_keyed.clear();
    lock.unlock();
    mim_->ProcessParticipantInfo(ctx, diff);
    lock.lock();
  }
  return true;
}

void OnParticipantInfoChangedSender::mergeIdentitiesToQueueLocked() {
  for (auto it = identities_.begin(); it != identities_.end();) {
    ParticipantInfoUser const* stored = queued_state_.keyed.find(it->first);
    if (stored == nullptr) {
      it = identities_.erase(it);
      continue;
    }
    ParticipantInfoUser merged = *stored;
    ParticipantInfoUserIdentity& target = *merged.mutable_identity();
    const ParticipantInfoUserIdentity& verified = it->second;
    target.set_verification_status(verified.get_verification_status());
    target.set_email(verified.get_email());
    target.set_identity_attestation_data(verified.get_identity_attestation_data());
    target.set_adn(verified.get_adn());
    target.set_has_idp_attestation(verified.get_has_idp_attestation());
    target.set_contact_history(verified.get_contact_history());
    queued_state_.keyed.insert_at_back(merged, mergeParticipantUserWhole);
    ++it;
  }
}

const State& OnParticipantInfoChangedSender::currentStateLocked() const {
  return has_queued_ ? queued_state_ : sent_state_;
}

void OnParticipantInfoChangedSender::log(const std::shared_ptr<Context>& ctx, const State& state,
                                         const ParticipantInfo& info,
                                         const std::string& label) const {
  std::string out;
  auto line = [&out](const std::string& text) { out += kLogPrefix + text + "\n"; };
  line("========== + " + label + " + ==========");
  line("new full state: ");
  out += StateToString(kLogPrefix, &state);
  line("sending ParticipantInfo: meeting locked: " + std::to_string(info.is_locked ? 1 : 0));
  line("  keyed:");
  printUsers(out, kLogPrefix, info.keyed, kLoggedUsers);
  line("  left (" + std::to_string(info.total_left) + " total):");
  printUsers(out, kLogPrefix, info.left, kLoggedUsers);
  line("  kicked (" + std::to_string(info.total_kicked) + " total):");
  printUsers(out, kLogPrefix, info.kicked, info.kicked.size());
  line("========== - " + label + " - ==========");
  Log(ctx, nullptr, "log", __LINE__, out, LogLevel_Debug);
}

ParticipantInfo OnParticipantInfoChangedSender::getDiff(const State& old_state,
                                                        const State& new_state,
                                                        const ParticipantInfoUser& leader) {
  State d;
  addChanged(old_state.keyed, new_state.keyed, d.keyed);
  addChanged(old_state.left, new_state.left, d.left);
  addChanged(old_state.kicked, new_state.kicked, d.kicked);
  for (const auto& user : old_state.keyed) {
    if (new_state.isKeyed(user) && !new_state.isKicked(user)) continue;
    if (const ParticipantInfoUser* kick = new_state.kicked.find(user.get_uid())) {
      // Kicks are kept by user: a kick the host was told of already still
      // takes the participant out of its keyed list.
      d.kicked.insert_at_back(*kick, mergeParticipantUserWhole);
    } else if (!new_state.isLeft(user)) {
      // Gone from the new list without a recorded departure: to the host
      // it has left.
      d.left.insert_at_back(user, mergeParticipantUserWhole);
    }
  }
  // Whoever is kicked is keyed to the host no more, whatever a list that
  // did not know of the kick still keys.
  for (auto it = d.keyed.begin(); it != d.keyed.end();) {
    it = new_state.isKicked(*it) ? d.keyed.remove(it) : std::next(it);
  }
  d.left_count = new_state.left_count;
  d.kicked_count = new_state.kicked_count;
  d.is_locked = new_state.is_locked;

  ParticipantInfo info = makeParticipantInfo(d, leader);
  info.total_keyed = gsl::narrow<std::uint32_t>(new_state.keyed.size());
  info.counters_changed = old_state.left_count != new_state.left_count ||
                          old_state.kicked_count != new_state.kicked_count ||
                          old_state.is_locked != new_state.is_locked;
  for (const auto& user : new_state.keyed) {
    if (!old_state.isKeyed(user) && !new_state.isKicked(user)) info.newly_keyed.push_back(user);
  }
  return info;
}

ParticipantInfo OnParticipantInfoChangedSender::makeParticipantInfo(
    const State& state, const ParticipantInfoUser& leader) {
  return ParticipantInfo(std::vector<ParticipantInfoUser>(state.keyed.begin(), state.keyed.end()),
                         std::vector<ParticipantInfoUser>(state.left.begin(), state.left.end()),
                         std::vector<ParticipantInfoUser>(state.kicked.begin(), state.kicked.end()),
                         leader, state.left_count, state.kicked_count, state.is_locked);
}

}  // namespace jexobase::lpl
