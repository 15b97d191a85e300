/*
 * Runs one encrypted meeting from join to leave: builds the components that keep its participant
 * list, key packs and keys, and turns the host's calls into work for them. Host calls mostly
 * change a mark under a short lock and queue the slow part on the meeting's worker. The main path
 * is a leader change: it posts the key pack once, settles the key scheme, makes the key manager,
 * then forces a rekey or replays staged seeds. Join comes before SetLeader, and a leave is final.
 * joined_mu_ guards the life-cycle marks, leader_mu_ who leads.
 */
#include "meeting/meeting.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/host_gate.h"
#include "core/internal_error.h"
#include "core/lines_after_lock.h"
#include "core/log_level.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "devicekeys/identity_poster.h"
#include "instrumenters/meeting_instrumenter.h"
#include "instrumenters/net_instrumenter.h"
#include "instrumenters/performance_instrumenter.h"
#include "meeting/acking_meeting_value_setter.h"
#include "meeting/encrypt_key_scheduler.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/key_scheme_choice.h"
#include "meeting/left_list_syncer.h"
#include "meeting/legacy_meeting_key_manager.h"
#include "meeting/media_crypto_log.h"
#include "meeting/meeting_crypto_e2ee.h"
#include "meeting/meeting_key_manager.h"
#include "meeting/meeting_tasks.h"
#include "meeting/rekey_controller.h"
#include "meeting/secret_key_seeds.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "runtime/manager.h"
#include "telemetry/telemetry.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

namespace {

constexpr auto kNotJoined = static_cast<InternalErrorExtendedCode>(186);
constexpr auto kOptionTooLate = static_cast<InternalErrorExtendedCode>(92);
constexpr auto kNoUid = static_cast<InternalErrorExtendedCode>(185);

aesgcm::StandaloneE2EEMeetingCrypto::LogCallback mediaCryptoLog(
    const std::shared_ptr<MediaCryptoLog>& log) {
  // The callback holds its own share of the log. The crypto can keep the callback after the
  // meeting is freed, and a line written then still finds the log object, with its gate closed.
  return [log](const char* text) { log->Log(text); };
}

std::shared_ptr<AsyncValue<Empty>> makeFeatureFlagsReady(IClock* clock) {
  return std::make_shared<AsyncValue<Empty>>(clock, false);
}

std::atomic<std::size_t> g_live_meetings{0};

}  // namespace

std::size_t Meeting::LiveCount() { return g_live_meetings.load(); }

// The label is built from the parameter `desc` in a base class, before desc_ takes the value over
// by move; the initializers after that have to read desc_. app_ points into object_app_, the
// meeting's own wrapper, and is null when the host passes no app.
Meeting::Meeting(GlobalContext* gctx, IJexoMeetingApp* app, IMeetingFinder* meeting_finder,
                 MeetingDesc desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "Meeting", desc.printf_short()),
      object_app_(app != nullptr ? std::make_unique<MeetingObjectApp>(*app) : nullptr),
      app_(object_app_.get()),
      meeting_finder_(meeting_finder),
      worker_(gctx->GetLog(), gctx->GetManager(), Context::NONE, 1),
      timed_dispatch_(worker_, gctx->GetClock(), gctx->GetLog()),
      desc_(std::move(desc)),
      ephemeral_key_(Curve25519KeyPair::KeyGen()),
      mv_setter_(std::make_unique<AckingMeetingValueSetter>(app_, gctx->GetJa(), gctx->GetClock(),
                                                            gctx->GetLog())),
      media_log_(std::make_shared<MediaCryptoLog>(gctx->GetLog(), desc_.printf_short())),
      e2ee_crypto_(std::make_shared<aesgcm::E2EEMeetingCrypto>(
          mediaCryptoLog(media_log_), this, encryptKeySchedulerFactory(gctx->GetClock()))),
      seed_bag_(gctx) {
  // One value under two names: ff_ready_ is the side that readers test and wait on,
  // ff_ready_writer_ the side that resolves it.
  const auto ff_ready = makeFeatureFlagsReady(gctx->GetClock());
  ff_ready_ = ff_ready;
  ff_ready_writer_ = ff_ready;
  // Until the host lets go of it, its app's work opens lives of its own.
  if (gctx->HasManager()) gctx->GetManager()->MeetingMade(owner_);
  // Counted as the last step: if something above throws, the destructor does not run and nothing
  // would take the count back.
  ++g_live_meetings;
}

Meeting::~Meeting() {
  media_log_->CutOff();
  // An owner that drops a joined meeting would leave its threads running on
  // members that are about to go.
  if (joined()) {
    // An exception that left a destructor would end the process, so a failed leave is swallowed
    // here. Leave stops the components on its own failure path as well.
    try {
      Leave(Context::NewWorkerThreadContext(Context::NONE));
    } catch (...) {
      // Nobody is left to hear of it.
    }
  }
  // The host may keep the media crypto: once no thread of the meeting runs,
  // it no longer reaches back into what is freed now.
  e2ee_crypto_->MeetingGone();
  --g_live_meetings;
}

// Ends the meeting for its host whether or not it was ever joined. An unjoined one is marked left,
// which closes it to a later Join; a joined one is left alone here, because Leave has to find
// joined_ set to do the take-down.
void Meeting::Retire(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(joined_mu_);
    if (!joined_) left_ = true;
  }
  // A guard object instead of a last statement, so the media log is cut off after Leave whether
  // Leave returns or throws.
  struct CutMediaLog {
    MediaCryptoLog& log;
    ~CutMediaLog() { log.CutOff(); }
  } const cut{*media_log_};
  Leave(ctx);
}

// Releases what the host's app holds of the meeting but stops no threads; that stays with Leave. A
// false from either release is reported as a call into the app that is still running, and nothing
// here tries again.
void Meeting::HostReleased(const std::shared_ptr<Context>& ctx) {
  // A leave under way on another thread has not cut the meeting off yet:
  // the release does, both acting on the meeting's own marks only.
  if (holdsInstance()) {
    const MeetingParticipant me = getMe();
    GetJa()->ShutdownMeeting(ctx, desc_, me, owner_);
    if (!GetManager()->ReleaseMeeting(desc_, me, owner_))
      reportCallLeftRunning(ctx, "HostReleased");
  }
  // Also what was queued before a Join, or kept by a Leave, with no
  // instance to key on, and what an unjoined meeting's app was handed.
  if (!GetManager()->ReleaseMeetingApp(owner_)) reportCallLeftRunning(ctx, "HostReleased");
  GetJa()->ReleaseMeetingApp(ctx, app_);
  media_log_->CutOff();
}

// Works once per object. A second call on a joined meeting is logged and ignored, and so is a call
// on one already left; neither throws, so the caller learns of it from the log alone. A failure
// while the components are made is thrown on to the caller after the clean-up.
void Meeting::Join(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me) {
  const TraceLogger trace(ctx, "Join", this, "Join", __LINE__);
  // The line reaches the host after the lock is released: on a main-thread
  // context it reaches it at once, and the host may call back in.
  bool already_joined = false;
  bool already_left = false;
  {
    std::lock_guard<std::mutex> lock(joined_mu_);
    already_joined = joined_;
    // The key manager still refers to the components a second Join would
    // make anew, and the setter and timers are shut down for good.
    already_left = !joined_ && left_;
  }
  if (already_joined) {
    Log(ctx, nullptr, "Join", __LINE__, "already joined, bailing", LogLevel_Info);
    return;
  }
  if (already_left) {
    Log(ctx, nullptr, "Join", __LINE__, "meeting already left, not joining again", LogLevel_Error);
    return;
  }
  Log(ctx, nullptr, "Join", __LINE__, "joining meeting: " + desc_.printf() + " me: " + me.printf(),
      LogLevel_Default);
  {
    // Set before the worker starts, since tasks and components read it back through getMe().
    std::lock_guard<std::mutex> lock(leader_mu_);
    me_ = me;
  }
  worker_.Start("meeting_worker");
  try {
    makeComponents(ctx, me);
  } catch (...) {
    // Whatever started must end, and the instance it took is given back:
    // the meeting cannot be joined later, nor left.
    {
      std::lock_guard<std::mutex> lock(joined_mu_);
      left_ = true;
    }
    // The components and the worker stop first, so that nothing still works under the instance
    // when it is handed back.
    stopComponents(ctx);
    giveBackInstance(ctx, me);
    forgetInstance(ctx, me);
    throw;
  }
  SetInstanceLabel(desc_.printf_short() + "," + me.printf_short());
  // Raised last: until then the calls that test joined() see an unjoined meeting and stay away
  // from components that are still being made.
  setJoined(true);
}

// The order is fixed by what each component is handed: the poster takes the challenger, the list
// runner takes the key packs and the identity poster, the rekey controller takes the list, and the
// syncer takes both of these. The references are made by dereferencing the pointers, so a
// component moved up would bind to a null one. A throw part way leaves the later pointers null,
// and stopComponents allows for that.
void Meeting::makeComponents(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me) {
  GetJa()->JoinMeeting(ctx, desc_, me, owner_);
  GetManager()->JoinMeeting(desc_, me, owner_);
  GlobalContext* const gctx = GCtx();
  pkps_ = std::make_unique<ParticipantKeyPacks>(gctx, app_, desc_, me);
  seeds_ = std::make_unique<SecretKeySeeds>(gctx);
  mk_challenger_ =
      std::make_unique<MeetingKeyChallenger>(gctx, app_, desc_, me, timed_dispatch_, *mv_setter_);
  pkp_poster_ = std::make_unique<ParticipantKeyPackPoster>(gctx, app_, *mv_setter_, *mk_challenger_,
                                                           desc_, me, ephemeral_key_.PublicKey());
  id_poster_ = std::make_unique<IdentityPoster>(gctx, worker_, app_, desc_, me);
  lpl_ = std::make_unique<lpl::Runner>(ctx, gctx, &feature_flags_, app_, e2ee_crypto_, pkps_.get(),
                                       mv_setter_.get(), this, meeting_finder_, id_poster_.get(),
                                       me, desc_);
  rekey_ctl_ = std::make_unique<RekeyController>(ctx, gctx, *this, *lpl_);
  left_list_syncer_ =
      std::make_unique<LeftListSyncer>(gctx, app_, desc_, me, timed_dispatch_, *lpl_, *rekey_ctl_);
}

// isJoinedAndLeave tests and clears the joined mark in one locked step, so of several threads
// leaving at once a single one does the take-down and the others return here. Either way out below
// ends with stopComponents and then forgetInstance.
void Meeting::Leave(const std::shared_ptr<Context>& ctx) {
  if (!isJoinedAndLeave()) {
    Log(ctx, nullptr, "Leave", __LINE__, "not joined, skipping", LogLevel_Info);
    return;
  }
  // Declared before the trace and therefore destroyed after it: the label that names the
  // participant holds until the trace has ended. It is also put back when the leave throws.
  struct ResetLabel {
    Meeting* meeting;
    ~ResetLabel() { meeting->SetInstanceLabel(meeting->desc_.printf_short()); }
  } const reset_label{this};
  const TraceLogger trace(ctx, "Leave", this, "Leave", __LINE__);
  Log(ctx, nullptr, "Leave", __LINE__, "meeting: " + desc_.printf(), LogLevel_Default);
  const MeetingParticipant me = getMe();
  try {
    GetJa()->ShutdownMeeting(ctx, desc_, me, owner_);
    GetManager()->ShutdownMeeting(desc_, me, owner_);
    if (ctx->IsMainThread()) GetManager()->ExecuteQueue(ctx, false);
    const std::shared_ptr<PerformanceInstrumenter> instrumenter = GetPerfInstrumenter();
    Log(ctx, nullptr, "Leave", __LINE__, instrumenter->GetMeetingInstrumenter()->LogAll(desc_),
        LogLevel_Debug);
    Log(ctx, nullptr, "Leave", __LINE__, instrumenter->GetNetInstrumenter()->LogTotal(),
        LogLevel_Debug);
  } catch (...) {
    // The threads end even when the host's part fails.
    stopComponents(ctx);
    forgetInstance(ctx, me);
    throw;
  }
  stopComponents(ctx);
  forgetInstance(ctx, me);
}

// Undoes the two registrations at the head of makeComponents, in reverse. Each has its own try, so
// a failure in one does not keep the other from being handed back, and the exception that ended
// the join is the one the caller sees.
void Meeting::giveBackInstance(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me) {
  try {
    GetManager()->JoinFailed(desc_, me, owner_);
  } catch (...) {
    // Without the queue it took no instance there.
  }
  try {
    GetJa()->JoinFailed(ctx, desc_, me, owner_);
  } catch (...) {
    // Without the adapter it took no instance there.
  }
}

// Closes the books on an instance after a leave or a failed join. Both steps swallow their
// failures so that the last line is reached in either case; a leaving_ that stayed up would make
// HostReleased go on treating the meeting as one that holds an instance.
void Meeting::forgetInstance(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me) {
  try {
    if (!GetManager()->EndMeeting(desc_, me, owner_)) reportCallLeftRunning(ctx, "Leave");
  } catch (...) {
    // Without the queue there is no mark to forget.
  }
  try {
    GetJa()->EndMeeting(ctx, desc_, me, owner_);
  } catch (...) {
    // Without the adapter there is no mark to forget.
  }
  std::lock_guard<std::mutex> lock(joined_mu_);
  // Lowered after both marks are gone, so a HostReleased that comes earlier still finds an
  // instance to release. After a failed join it was never raised, and this changes nothing.
  leaving_ = false;
}

void Meeting::reportCallLeftRunning(const std::shared_ptr<Context>& ctx, const char* operation) {
  Log(ctx, nullptr, operation, __LINE__,
      "a call into the meeting's app on another thread did not end within " +
          std::to_string(HostGate::kCloseWait.count()) + " ms; it is left to finish",
      LogLevel_Error);
}

// Serves a complete meeting and one whose set-up threw part way, hence the null tests on the two
// components made late in makeComponents. The setter, the dispatcher and the worker are members
// made in the constructor and need no test.
void Meeting::stopComponents(const std::shared_ptr<Context>& ctx) {
  mv_setter_->Shutdown();
  if (lpl_) lpl_->Shutdown(ctx);
  if (rekey_ctl_) rekey_ctl_->Shutdown(ctx);
  timed_dispatch_.Shutdown();
  // Has to come before staged_seeds_ is cleared: setUpForLeader takes messages off that queue on
  // the worker without a lock.
  worker_.Stop();
  // What the intake staged was for this life, which no later Join resumes;
  // a take-down that ended the set-up part way left the rest of it.
  staged_seeds_.clear();
}

// A leader named before the join is dropped, not remembered, so the host has to name it again once
// Join has returned.
void Meeting::SetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader) {
  const TraceLogger trace(ctx, "SetLeader " + leader.printf(), this, "SetLeader", __LINE__);
  if (!joined()) {
    Log(ctx, nullptr, "SetLeader", __LINE__, "haven't joined the meeting, abandoning",
        LogLevel_Debug);
    return;
  }
  doSetLeader(ctx, leader);
}

// Works in two stages. Under leader_mu_ it records the change, queues the flags task and puts the
// post's result in place; after the lock is released it posts, sets up the rekey controller and
// queues the set-up task. Naming the same leader again ends early and queues nothing.
void Meeting::doSetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader) {
  bool am_leader = false;
  std::shared_ptr<AsyncValue<ParticipantKeyPackPoster::PostResult>> own_post;
  MeetingParticipant me;
  // The lines reach the host after the lock is released: on a main-thread
  // context they reach it at once, and the host may call back in.
  const char* abandoned = nullptr;
  {
    std::lock_guard<std::mutex> lock(leader_mu_);
    // This test and the next both mean that the leader is unchanged and differ in the line logged.
    // With this device as A: leader_ A and a call for A stops here, leader_ B and a call for B
    // stops at the next test, leader_ B and a call for A is a change. The first call finds leader_
    // empty and passes both.
    if (leader == me_ && isLeaderLocked()) {
      abandoned = "we are already leader, abandoning";
    } else if (leader_ && *leader_ == leader) {
      abandoned = "leader unchanged, abandonining";
    } else {
      leader_ = leader;
      // Moves under the same lock as leader_. A Lead is matched by this number, and one taken
      // between two separate updates would pair the new leader with the old number.
      ++leader_changes_;
      // Both schemes' numberings and seed stores, as the scheme may not be
      // settled yet: a key made in a lead gone is no key of the new one,
      // and the new leader numbers past whatever "mkg" shows within reach.
      for (KeyNumbering* numbering : {&key_numbering_, &legacy_numbering_}) {
        numbering->LeadChanged();
      }
      tellSeedStoresLocked([](auto& seeds) { seeds.LeadChanged(); });
      am_leader = me_ == leader;
      me = me_;
      // Queued while the lock is held, so two changes on different threads queue their flags tasks
      // in the order in which leader_ changed.
      worker_.PushTask(ctx, [this, am_leader, leader](const std::shared_ptr<Context>& wctx) {
        prepareFeatureFlags(wctx, am_leader, leader);
      });
      // The first leader's call posts the key pack, once. The value it
      // resolves is in place before the lock is released: the leader's
      // set-up on the worker waits on it.
      if (!pkp_post_result_) {
        own_post =
            std::make_shared<AsyncValue<ParticipantKeyPackPoster::PostResult>>(GetClock(), true);
        pkp_post_result_ = own_post;
      }
    }
  }
  if (abandoned != nullptr) {
    Log(ctx, nullptr, "doSetLeader", __LINE__, abandoned, LogLevel_Debug);
    return;
  }
  Log(ctx, nullptr, "doSetLeader", __LINE__, leader.printf(), LogLevel_Info);
  // Set only in the call that put the value in place. If A is named and then B, the second call
  // finds pkp_post_result_ filled, posts nothing, and its set-up waits on the result of the first.
  if (own_post) {
    try {
      pkp_poster_->Post(ctx, worker_, pkps_.get(), am_leader, own_post);
    } catch (...) {
      // Queued nowhere: whoever waits on the post hears why.
      own_post->SetException(std::current_exception());
      throw;
    }
    Log(ctx, nullptr, "doSetLeader", __LINE__, "finished posting PKP", LogLevel_Debug);
  } else {
    Log(ctx, nullptr, "doSetLeader", __LINE__, "already posted PKP", LogLevel_Debug);
  }
  rekey_ctl_->Setup(ctx);
  Log(ctx, nullptr, "doSetLeader", __LINE__, "finished setting up rekey_ctl_", LogLevel_Debug);
  // Queued behind the flags task of the same change, so the worker has tried to settle the scheme
  // before it sets up. The participants are captured by value because leader_ and me_ may have
  // changed by the time the task runs.
  worker_.PushTask(ctx, [this, am_leader, me, leader](const std::shared_ptr<Context>& wctx) {
    setUpForLeader(wctx, am_leader, me, leader);
  });
}

void Meeting::prepareFeatureFlags(const std::shared_ptr<Context>& ctx, bool am_leader,
                                  const MeetingParticipant& leader) {
  Log(ctx, nullptr, "prepareFeatureFlags", __LINE__,
      "preparing feature flags for leader " + leader.printf_short(), LogLevel_Debug);
  exchangeFeatureFlagsOnce(ctx, am_leader);
}

// The worker's part of a leader change, run again for each one. The list learns first who this
// device is and then who leads; after that the path splits into a leader that makes a new key and
// a follower that opens the seeds it was sent early.
void Meeting::setUpForLeader(const std::shared_ptr<Context>& ctx, bool am_leader,
                             const MeetingParticipant& me, const MeetingParticipant& leader) {
  Log(ctx, nullptr, "setUpForLeader", __LINE__,
      std::string("preparing to set up; is_leader = ") + (am_leader ? "1" : "0"), LogLevel_Debug);
  // The set-up goes no further until the device's own key pack is posted. `post` also has to stay
  // in scope, because `posted` is a reference into the value it holds.
  const auto post = ownKeyPackPost();
  const ParticipantKeyPackPoster::PostResult& posted =
      post->WaitForResolveAndGet(ctx, std::nullopt);
  lpl_->InitializeMe(ctx, toParticipantInfoUser(ctx, me));
  lpl_->OnLeaderChange(ctx, getLeaderInfo(ctx));
  // The set-up repeats with each leader change, the poster's initialization does not. After an
  // empty sharing key the poster stays uninitialized, and the next change comes through here
  // again.
  if (!id_poster_->IsInitialized()) {
    if (!posted.identity_sharing_key.key().empty()) {
      id_poster_->Initialize(ctx, posted.identity_sharing_key, posted.cached_idp_attestation_types);
    } else {
      Log(ctx, nullptr, "setUpForLeader", __LINE__,
          "pkp_poster.Post returned empty ISK, not initializing IdentityPoster", LogLevel_Error);
    }
  }
  // This branch returns without touching staged_seeds_: what is staged waits for a set-up under
  // another leader, or is cleared by stopComponents.
  if (am_leader) {
    Log(ctx, nullptr, "setUpForLeader", __LINE__, "we are the leader in meeting, forcing rekey",
        LogLevel_Info);
    rekey_ctl_->ForceRekey(ctx);
    GetTelemetry()->QueueLeaderChange(ctx, leader.meeting_user_id, me.meeting_user_id,
                                      desc_.meeting_uuid);
    return;
  }
  Log(ctx, nullptr, "setUpForLeader", __LINE__,
      "we are not the leader in meeting, staged meeting seed messages: " +
          std::to_string(staged_seeds_.size()),
      LogLevel_Info);
  while (!staged_seeds_.empty()) {
    // Taken off the queue before it is tried, so a message that throws is dropped and cannot block
    // the rest. With three staged and the second one failing, the first and third are still
    // processed.
    const StagedMessage staged = std::move(staged_seeds_.front());
    staged_seeds_.pop_front();
    Log(ctx, nullptr, "setUpForLeader", __LINE__,
        "processing previously received kBulletinBoardCategoryMeetingSeed message and trying to "
        "decrypt",
        LogLevel_Info);
    try {
      onBBMeetingSeed(ctx, staged.bytes, SeedBoxArrival::kDelivered);
    } catch (const TakeDown&) {
      // The meeting's leave ends the set-up; its stop lets go of the rest.
      throw;
    } catch (const std::exception& e) {
      Log(ctx, nullptr, "setUpForLeader", __LINE__,
          std::string("Exception (") + e.what() +
              ") from processing previously received meeting seed. Ignoring.",
          LogLevel_Error);
    }
  }
}

// The exchange counts as done only when it succeeds: the started mark goes up on entry and comes
// down again when nothing could be settled or something threw, so a later call tries afresh.
void Meeting::exchangeFeatureFlagsOnce(const std::shared_ptr<Context>& ctx, bool leader,
                                       std::uint32_t boxed_generation) {
  // exchange hands back the old value: the first caller gets false and goes on, while a caller
  // that comes during the exchange or after its success gets true and returns.
  if (ff_exchange_started_.exchange(true)) return;
  try {
    // Breakout and green rooms keep their own flags.
    if (desc_.type == MeetingType::MASTER && !settleFeatureFlags(ctx, leader, boxed_generation)) {
      ff_exchange_started_ = false;
      return;
    }
    onFeatureFlagsReady();
  } catch (...) {
    const std::string text = GetExceptionMessage(std::current_exception());
    // Refused because the meeting is being left: the leave is the host's
    // own, and no failure of the meeting's.
    const bool left = IsTakeDown(std::current_exception());
    Log(ctx, nullptr, "exchangeFeatureFlagsOnce", __LINE__,
        left ? "the meeting is left: " + text : text, left ? LogLevel_Info : LogLevel_Error);
    ff_exchange_started_ = false;
    // Only this worker resolves the value, so the test cannot race.
    if (!ff_ready_->IsResolved()) ff_ready_writer_->SetException(std::current_exception());
    if (!left) GetJa()->OnMeetingAborted(ctx, app_, desc_, getMe(), text);
  }
}

// Returns false when there is nothing to settle on yet, which the caller treats as a reason to try
// later and not as a failure. A TakeDown passes through, so that a leave is not mistaken for a
// failed read by the host.
bool Meeting::settleFeatureFlags(const std::shared_ptr<Context>& ctx, bool leader,
                                 std::uint32_t boxed_generation) {
  const MeetingParticipant me = getMe();
  std::vector<std::uint8_t> stored_bytes;
  try {
    stored_bytes =
        GetJa()->GetMeetingValue(ctx, app_, desc_, me, kMeetingValueFeatureFlags, *GetClock());
  } catch (const TakeDown&) {
    throw;
  } catch (const std::exception& e) {
    // The host's failure, not the meeting's: nothing is settled, and the
    // flags are read again when the exchange is next asked for.
    Log(ctx, nullptr, "exchangeFeatureFlagsOnce", __LINE__,
        std::string("the host failed to read ff; skipping FF for now: ") + e.what(), LogLevel_Info);
    return false;
  }
  const std::string stored(stored_bytes.begin(), stored_bytes.end());
  // The higher of the two generations counts. With the list at 4 and a box for 6 the choice is
  // made with 6; with no box, passed as 0, it is made with 4.
  const KeySchemeChoice choice(stored, static_cast<bool>(feature_flags_.ratchet),
                               std::max(lpl_->SignedGeneration(), boxed_generation));
  const std::optional<KeySchemeChoice::Settled> settled = choice.Settle(feature_flags_, leader);
  if (!settled) {
    Log(ctx, nullptr, "exchangeFeatureFlagsOnce", __LINE__,
        "no value the leader signed shows the meeting's scheme yet; skipping FF for now",
        LogLevel_Info);
    return false;
  }
  Log(ctx, nullptr, "exchangeFeatureFlagsOnce", __LINE__,
      "settled the scheme the leader's signed values show: " + feature_flags_.desc(),
      LogLevel_Info);
  if (settled->write_flags) {
    const std::string exported = feature_flags_.ExportToProto();
    mv_setter_->SetMeetingValue(ctx, desc_, me, kMeetingValueFeatureFlags,
                                std::vector<std::uint8_t>(exported.begin(), exported.end()));
  }
  return true;
}

// Makes the one key manager the meeting uses, so the flags have to be settled before the first
// successful call; a scheme changed later would not replace the manager. If the construction
// throws, std::call_once does not count the call, and the next one tries again.
void Meeting::onFeatureFlagsReady() {
  std::call_once(ff_once_, [this] {
    const MeetingParticipant me = getMe();
    if (feature_flags_.ratchet) {
      mk_manager_ = std::make_unique<MeetingKeyManager>(GCtx(), app_, desc_, me, *rekey_ctl_,
                                                        *mv_setter_, seed_bag_, key_numbering_);
    } else {
      mk_manager_ = std::make_unique<LegacyMeetingKeyManager>(
          GCtx(), app_, desc_, me, *rekey_ctl_, *mv_setter_, *seeds_, legacy_numbering_);
    }
    // Comes after mk_manager_ is assigned: whoever sees the value resolved without an exception
    // may use the manager at once.
    if (!ff_ready_->IsResolved()) ff_ready_writer_->SetValue(Empty{});
  });
}

// The window for options runs from Join to the first accepted SetLeader. That call queues the
// exchange that reads the ratchet flag, and leader_ is not emptied again, so the window does not
// reopen. An option other than the ratchet one is accepted within the window and changes nothing.
void Meeting::SetMeetingOption(const std::shared_ptr<Context>& ctx, MeetingOptionType option,
                               bool value) {
  // Declared before the lock and so destroyed after it: the line goes out with leader_mu_
  // released, also when the throw unwinds the function.
  LinesAfterLock lines(*this, ctx);
  std::lock_guard<std::mutex> lock(leader_mu_);
  // joined() takes joined_mu_ while leader_mu_ is held. Code that took the two in the opposite
  // order could deadlock with this call.
  if (!joined() || leader_) {
    const std::string text =
        "MeetingOptionType_RATCHET must be set after JoinMeeting, and before the first call to "
        "SetLeader()";
    lines.Log("SetMeetingOption", __LINE__, text, LogLevel_Error);
    throw InternalError(1, text, kOptionTooLate);
  }
  if (option == MeetingOptionType_RATCHET) feature_flags_.ratchet.setWebVal(value);
}

void Meeting::OnParticipantJoin(const std::shared_ptr<Context>& /*ctx*/,
                                const MeetingParticipant& participant) {
  departure_box_check_.Joined(participant.ToMapKey());
}

// The same departure can also come in through OnParticipantLeft; both feed the same check. The
// keys held are passed as a function, so they are looked up when the check asks for them.
void Meeting::OnDeparturesVerified(const std::vector<MeetingParticipant::MapKey>& gone) {
  for (const MeetingParticipant::MapKey& who : gone) {
    departure_box_check_.Heard(who, [this] { return keysHeld(); });
  }
}

// What matters at once happens on the caller's thread: the list hears of the departure, the latest
// box goes, and a leader's key manager is told. The removal from the list is queued, because
// building the entry may have to fetch a key pack.
void Meeting::OnParticipantLeft(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& participant,
                                ParticipantLeftReason reason) {
  if (!joined()) return;
  lpl_->HearDeparture(participant);
  departure_box_check_.Heard(participant.ToMapKey(), [this] { return keysHeld(); });
  {
    // Nobody boxes a departed participant again: its latest box goes too.
    const std::lock_guard<std::mutex> lock(latest_boxes_mu_);
    const auto found = latest_boxes_.find(MeetingKeyChallenger::mvkey(participant));
    // Finding the key is not enough: the box is erased only if it was made for this very
    // participant, so a box for someone else stored under the same key stays.
    if (found != latest_boxes_.end() && found->second.recipient == participant) {
      latest_boxes_.erase(found);
    }
  }
  OnDepartureListed(ctx);
  worker_.PushTask(ctx, [this, participant, reason](const std::shared_ptr<Context>& wctx) {
    try {
      lpl_->RemoveParticipant(wctx, toParticipantInfoUser(wctx, participant), reason);
    } catch (const TakeDown&) {
      // The meeting's leave gave the read up: the list is not changed by
      // its own entry either.
      throw;
    } catch (const std::exception& e) {
      Log(wctx, nullptr, "OnParticipantLeft", __LINE__,
          std::string("removing by the list's own entry: ") + e.what(), LogLevel_Error);
      // Needs neither a key pack nor a user id, so the departure is still applied when no entry
      // could be built for it.
      lpl_->RemoveParticipantByMapKey(wctx, participant.ToMapKey(), reason);
    }
  });
}

void Meeting::OnDepartureListed(const std::shared_ptr<Context>& ctx) {
  // The key that removes a departure, whoever told of it.
  if (isLeader() && ff_ready_->IsResolved()) {
    // The value is known to be resolved, so this does not wait. It is called for the other
    // outcome: an exchange that failed left its exception in the value, and that is thrown here
    // before mk_manager_, which may then be null, is used.
    ff_ready_->WaitForResolveAndGet(ctx, std::nullopt);
    mk_manager_->OnParticipantLeft(ctx);
  }
}

void Meeting::OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                         const MeetingParticipant& participant) {
  if (!joined()) return;
  {
    std::lock_guard<std::mutex> lock(leader_mu_);
    // The assignment is there for the new profile: a participant still compares equal to me_ when
    // its profile has changed.
    if (participant == me_) me_ = participant;
  }
  worker_.PushTask(ctx, [this, participant](const std::shared_ptr<Context>& wctx) {
    try {
      lpl_->OnParticipantProfileUpdate(wctx, toParticipantInfoUser(wctx, participant));
    } catch (const std::exception& e) {
      Log(wctx, nullptr, "OnParticipantProfileUpdate", __LINE__,
          std::string("unable to update participant profile in LPL: ") + e.what(),
          FailureLogLevel(std::current_exception()));
    }
  });
}

ParticipantInfo Meeting::GetParticipantInfo(const std::shared_ptr<Context>& ctx) {
  checkJoined();
  return lpl_->GetParticipantInfo(ctx);
}

std::vector<ParticipantInfoUser> Meeting::GetKeyedParticipants() {
  checkJoined();
  return lpl_->GetKeyedParticipants();
}

// The code has two sources: a leader reads its own device key, the others the signing key in the
// leader's key pack, which may have to be fetched. It throws when no leader has been named.
std::string Meeting::GetLeaderSecurityCode(const std::shared_ptr<Context>& ctx) {
  const MeetingParticipant leader = getLeaderOrBust();
  if (leader == getMe()) return ctx->GetDeviceKey().PublicSigningKeySecurityCode();
  return pkps_->GetForMeetingParticipant(ctx, leader).device_signing_key.PublicKeySecurityCode();
}

std::shared_ptr<aesgcm::E2EEMeetingCrypto> Meeting::GetE2EEMeetingCrypto() { return e2ee_crypto_; }

void Meeting::InitiateMCMCryptoSession(const std::shared_ptr<Context>& ctx,
                                       std::uint64_t session_id) {
  checkJoined();
  lpl_->InitiateMCMCryptoSession(ctx, session_id);
}

void Meeting::EndMCMCryptoSession(const std::shared_ptr<Context>& ctx, std::uint64_t session_id) {
  checkJoined();
  lpl_->EndMCMCryptoSession(ctx, session_id);
}

void Meeting::SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx,
                                             bool share_attestation, bool show_email,
                                             bool show_name) {
  checkJoined();
  id_poster_->SetIdentityAttestationSettings(ctx, share_attestation, show_email, show_name);
}

MeetingDesc Meeting::GetMeetingDesc() const { return desc_; }

MeetingParticipant Meeting::GetMe() { return getMe(); }

UserID Meeting::GetMeUserID() const { return GCtx()->GetUID(); }

RekeyController* Meeting::GetRekeyController() const { return rekey_ctl_.get(); }

// Each count is read under its own lock, one after the other and never nested, so together they
// are not a snapshot of a single moment.
lpl::Runner::KeptCounts Meeting::ListKeptCountsForTests() {
  lpl::Runner::KeptCounts counts = lpl_->KeptCountsForTests();
  {
    const std::lock_guard<std::mutex> lock(refused_mappings_mu_);
    counts.refused_mappings = refused_mappings_.size();
  }
  const std::lock_guard<std::mutex> lock(latest_boxes_mu_);
  counts.latest_boxes = latest_boxes_.size();
  return counts;
}

void Meeting::OnJexobaseError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
  GetManager()->EmplaceTask<OnMeetingErrorTask>(ctx, app_, desc_, getMe(), error);
}

void Meeting::tellHostError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
  GetManager()->EmplaceOrRunTask<OnMeetingErrorTask>(ctx, app_, desc_, getMe(), error);
}

void Meeting::OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& reason,
                                 const std::vector<HeartbeatFailureServerReason>& server_reasons) {
  tellHostError(ctx, ErrorDesc(7002, reason));
  GetTelemetry()->QueueHeartbeatFailure(ctx, getMe().meeting_user_id, desc_.meeting_uuid,
                                        server_reasons);
}

void Meeting::OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                                    const MeetingParticipant& participant) {
  const MeetingParticipant me = getMe();
  // This device's own rejection returns early with a different error code, and the host gets no
  // notice of a rejected participant for it.
  if (participant == me) {
    Log(ctx, nullptr, "OnParticipantRejected", __LINE__,
        "we are rejecting ourselves, generating a permanent error", LogLevel_Error);
    tellHostError(
        ctx, ErrorDesc(1, "we have been previously kicked from this meeting, unable to rejoin"));
    return;
  }
  tellHostError(ctx, ErrorDesc(7004, "participant rejected from joining meeting"));
  GetJa()->OnParticipantRejected(ctx, app_, desc_, me, participant);
}

// An exception from the list comes back as false, the same as a false answer from the list itself;
// only the log tells the two apart.
bool Meeting::NotifyKeyRotation(const std::shared_ptr<Context>& ctx, std::uint32_t generation,
                                const std::chrono::milliseconds& delay) {
  try {
    return lpl_->OnKeyRotation(ctx, generation, delay);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "NotifyKeyRotation", __LINE__,
        std::string("failed to register key rotation with LPL: ") + e.what(),
        FailureLogLevel(std::current_exception()));
  }
  return false;
}

// Tries the key pack first, then falls back on the user id the list knows. The fallback entry
// carries just that id and the participant. With no id either the call throws and the caller
// decides: OnParticipantLeft goes on to remove by map key, OnParticipantProfileUpdate logs and
// gives up.
ParticipantInfoUser Meeting::toParticipantInfoUser(const std::shared_ptr<Context>& ctx,
                                                   const MeetingParticipant& participant) {
  try {
    return pkps_->GetForMeetingParticipant(ctx, participant)
        .ToParticipantInfoUser(participant.profile);
  } catch (const TakeDown&) {
    // The meeting's leave gave the read up: no entry made without the pack.
    throw;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "toParticipantInfoUser", __LINE__,
        "unable to get pkp for " + participant.printf_short() + ": " + e.what(), LogLevel_Debug);
  }
  const std::optional<UserID> uid = lpl_->UIDForParticipant(ctx, participant);
  if (!uid) throw InternalError(1, "can't find uid", kNoUid);
  return ParticipantInfoUser(*uid, participant, "", "", JBDeviceID(), IdentityVisibility(),
                             IdentityInfo());
}

MeetingParticipant Meeting::getLeaderOrBust() {
  std::lock_guard<std::mutex> lock(leader_mu_);
  if (!leader_) throw InternalError(3002, "leader is null", EXT_CODE_NONE);
  return *leader_;
}

std::optional<MeetingParticipant> Meeting::getLeaderMaybe() {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return leader_;
}

// Hands out a copy made under the lock, as a profile update on another thread may replace me_ at
// any time.
MeetingParticipant Meeting::getMe() {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return me_;
}

bool Meeting::isLeader() {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return isLeaderLocked();
}

bool Meeting::IsLeader(const MeetingParticipant& p) {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return leader_ && *leader_ == p;
}

bool Meeting::checkMeLeader(const MeetingParticipant& p) {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return checkMeLeaderLocked(p);
}

bool Meeting::checkThemLeader(const MeetingParticipant& p) {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return checkThemLeaderLocked(p);
}

// False as long as no leader is named. Like the other functions ending in Locked, it expects the
// caller to hold leader_mu_, which cannot be taken twice by one thread.
bool Meeting::isLeaderLocked() const { return leader_ && *leader_ == me_; }

// True when this device leads and p is somebody else. With this device as A and leading, B gives
// true and A gives false.
bool Meeting::checkMeLeaderLocked(const MeetingParticipant& p) const {
  return isLeaderLocked() && !(p == *leader_);
}

// True when p is the leader and is not this device. With this device as A and B leading, B gives
// true and C gives false; while A leads, the answer is false for everyone.
bool Meeting::checkThemLeaderLocked(const MeetingParticipant& p) const {
  return leader_ && !(*leader_ == me_) && *leader_ == p;
}

// Takes a token for the present lead, or nothing when this device does not lead. Work that runs
// later carries the token and is dropped if the lead has moved on.
std::optional<Meeting::Lead> Meeting::heldLead() {
  std::lock_guard<std::mutex> lock(leader_mu_);
  if (!isLeaderLocked()) return std::nullopt;
  return Lead{leader_changes_};
}

// Leading now is not enough, it has to be the same lead. If this device was named at change 2,
// another at 3 and this one again at 4, a Lead from change 2 fails although isLeaderLocked() is
// true.
bool Meeting::leadsLocked(const Lead& lead) const {
  return isLeaderLocked() && lead.named_at == leader_changes_;
}

// The first function is a bare test, with an empty write that leaves just the answer. The second
// tests again together with its write, since the lead may move between the two calls. Both capture
// the meeting by plain pointer, so they must not be called after it is gone.
lpl::Runner::OwnKeyLead Meeting::announcesUnderLead(const Lead& lead, std::uint32_t generation) {
  return {[this, lead] { return writeUnderLead(lead, [] {}); },
          [this, lead, generation] {
            writeUnderLead(lead, [&] {
              tellSeedStoresLocked([&](auto& seeds) { seeds.Announced(generation); });
            });
          }};
}

IMeetingKeyManager::StillLeads Meeting::keysUnderLead(const Lead& lead) {
  return
      [this, lead](const std::function<void()>& in_lead) { return writeUnderLead(lead, in_lead); };
}

// Like keysUnderLead, but it also holds back while the list awaits a key for a departure.
// `stepped` is needed because writeUnderLead returns true whenever the lead holds, even if the
// write returned early; here false means that in_lead did not run, for either reason.
IMeetingKeyManager::StillLeads Meeting::stepsUnderLead(const Lead& lead) {
  return [this, lead](const std::function<void()>& in_lead) {
    bool stepped = false;
    writeUnderLead(lead, [&] {
      if (lpl_->AwaitsKeyForDeparture()) return;
      in_lead();
      stepped = true;
    });
    return stepped;
  };
}

// The answer is good only for the moment it is given, as the lock is released before the return. A
// write that must not outlive the lead goes through writeUnderLead instead.
bool Meeting::leads(const std::shared_ptr<Context>& ctx, const Lead& lead,
                    const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(leader_mu_);
    if (leadsLocked(lead)) return true;
  }
  // The leader that follows keys everyone: nothing has failed.
  Log(ctx, nullptr, "leads", __LINE__, "the lead moved on: " + what, LogLevel_Info);
  return false;
}

// Tests the lead and writes under one hold of leader_mu_, so no leader change can come in between.
// `write` therefore must not call getMe(), isLeader() or anything else that takes leader_mu_: the
// thread would block on itself.
bool Meeting::writeUnderLead(const Lead& lead, const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(leader_mu_);
  if (!leadsLocked(lead)) return false;
  write();
  return true;
}

bool Meeting::joined() {
  std::lock_guard<std::mutex> lock(joined_mu_);
  return joined_;
}

void Meeting::setJoined(bool joined) {
  std::lock_guard<std::mutex> lock(joined_mu_);
  joined_ = joined;
}

// Also true during a Leave, after joined_ has been cleared and before forgetInstance lowers
// leaving_; in that span the instance is still registered.
bool Meeting::holdsInstance() {
  std::lock_guard<std::mutex> lock(joined_mu_);
  return joined_ || leaving_;
}

bool Meeting::LeftForGood() {
  std::lock_guard<std::mutex> lock(joined_mu_);
  return left_ && !joined_;
}

bool Meeting::isJoinedAndLeave() {
  std::lock_guard<std::mutex> lock(joined_mu_);
  const bool was_joined = joined_;
  joined_ = false;
  // Raised in the same locked step that clears joined_, so holdsInstance() finds no gap between
  // the two. It stays down for an unjoined meeting, where Leave returns early and nothing would
  // lower it again.
  if (was_joined) leaving_ = true;
  // Also before a Join: the host is done with the meeting, and its owner
  // lets go of it.
  left_ = true;
  return was_joined;
}

// For calls that owe the caller an answer or a result: they throw before they reach a component
// that Join has not made yet. Notifications such as OnParticipantLeft test joined() and return
// quietly instead.
void Meeting::checkJoined() {
  if (!joined()) throw InternalError(2, "not joined", kNotJoined);
}

}  // namespace jexobase
