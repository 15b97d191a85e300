#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/host_gate.h"
#include "core/slot_holding.h"
#include "core/take_down_budget.h"
#include "runtime/app_slot.h"
#include "runtime/delayed_task.h"
#include "runtime/host_call.h"
#include "runtime/mail_app_slots.h"
#include "runtime/manager_secret_store_wrapper.h"
#include "runtime/manager_state.h"
#include "runtime/shutdown_meetings.h"
#include "runtime/task.h"
#include "runtime/task_input.h"
#include "runtime/thread_safe_queue.h"

namespace jexobase {

class AwaitedDeletions;
class ISecretStore;

// The host task queue. The library calls its host's callback objects only on
// the host's main thread: code on any thread packs a callback into a Task and
// pushes it here, and the facade's Heartbeat runs the queue on the main
// thread. Code that already runs on the main thread may run a task at once.
// After Shutdown, and for meetings that were left, new work is refused.
//
// The host-app pointers and the host's secret store are not owned; the host
// keeps them alive while the Manager exists. Pushing is safe from any thread;
// running, the delayed list and the host-app setters belong to the main thread.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(IJexoApp* app, ISecretStore* secret_store);
  Manager(IJexoAppService* app, ISecretStore* secret_store);
  Manager(IJexoPhoneApp* app, ISecretStore* secret_store);
  Manager(jxmail::IJxmailApp* app, ISecretStore* secret_store);
  Manager(Manager const&) = delete;
  Manager& operator=(Manager const&) = delete;

  // Destroys every delayed task, and every queued task and task set aside
  // unrun through the one drop path (dropUnrun): a notice behind a deletion
  // among them goes nowhere else. A hand-back under way holds a shared
  // queue (HandBack), so this runs once it has passed, where it ends.
  virtual ~Manager();

  // The owner's Uninit, as it begins: every wait of this queue's take-down
  // (Shutdown's for tasks set aside, DropSetAside's for tasks in hand)
  // waits only for what is left of `budget`, which the owner's other waits
  // share. Once; a Shutdown with none begun begins one on the system clock.
  void BeginTakeDown(TakeDownBudget budget);
  // Refuses all further pushes, then runs the queue once more, delivering
  // only flushable tasks; returns whether any task ran. A second call throws.
  virtual bool Shutdown(std::shared_ptr<Context> const& ctx);
  // Drops every queued task that a library thread waits for (IsAwaited),
  // and refuses every later one, so that its waiter fails at once instead of
  // waiting for a main thread that is taking the library down: the owner's
  // Uninit calls this before it joins its threads. Other tasks stay queued.
  void FailAwaitedTasks();
  // What the owner's Uninit calls between Shutdown and CutHostOff, on the
  // thread that shut the queue down: every task still set aside once the
  // flush is over, which the cut-off would drop without a word, is dropped
  // here, so that a notice waiting behind a deletion among them
  // (AwaitedDeletions) tells the host the deletion failed, or did not
  // finish when its host store call outlasts the wait, while the host is
  // still reached. A task a take-back holds in hand on another thread
  // (TakeBack) is waited for first, for what is left of the take-down's
  // budget (BeginTakeDown); one still in hand then is dropped here too.
  // What a take-back ends from then on is dropped where it ends
  // (EndTakenBack). Nothing before the flush is over. Each task's notices
  // are told with its own context, to the object it is bound to (its
  // Task::SlotHolder), never to the one holding its app's slot by then.
  void DropSetAside();
  // Cuts the host off for good, from any thread: FailAwaitedTasks, and from
  // now on no task, queued or later, reaches the host, nor any report; they
  // are dropped. For an Uninit that returns while another thread still
  // takes the owner down. On a host thread, the failures DropSetAside left
  // (NoticesLeft) reach the host first; on the reaper's they go. On a
  // thread the take-down joins (an Uninit asked on a pool's), the cut-off
  // comes ahead of the take-down, which the host's next call on a thread of
  // its own carries out: the failures it drops are kept (NoticesLeft), and
  // the cut-off after it on a host thread tells them, also past the gate
  // that Uninit closed (never past one a destroy ended).
  // A failure kept for the cut-off is told only to the object that held
  // its app's slot when it was kept, and goes when that object lets go of
  // the slot (ReleaseJxmailApp): never to the object that holds it next.
  void CutHostOff();
  // Whether the take-down, on one of the library's threads or after a
  // cut-off ahead of it, left failures of deletions for the host to hear:
  // the owner then leaves the cut-off to the host's next call on a thread
  // of its own, or makes it on the host's thread it runs on. Any thread.
  bool NoticesLeft() const;
  // Whether CutHostOff has been called: what the owner hands the host
  // itself, not through a task, stops there too.
  bool HostCutOff() const { return host_cut_off_; }
  // The gate of the owner's host calls (its Lifecycle's), in place of the
  // queue's own: every task and report reaches the host through it, so that
  // none begins once the owner's cut-off has returned. Before the first
  // task runs.
  void UseHostCalls(std::shared_ptr<HostGate> host_calls) { host_calls_ = std::move(host_calls); }
  // That gate, for what else carries the owner's calls to the host.
  const std::shared_ptr<HostGate>& HostCalls() const { return host_calls_; }
  // Runs every queued task in order, with follow-ups; returns whether at
  // least one ran. Main thread only.
  virtual bool ExecuteQueue(std::shared_ptr<Context> const& ctx, bool flush);
  // Flushes only the tasks of one source application (an object sharing
  // another's queue going down): its flushable tasks run, its others are
  // dropped, and every other task stays queued. Main thread, or one of the
  // library's threads, where all of them are dropped (dropUnrun).
  bool FlushTasksOf(std::shared_ptr<Context> const& ctx, Context::SourceApplication src_app);
  // Stores ctx as the task's Context and appends it. When this throws (shut
  // down, or a task of a meeting that was left) the task stays with the
  // caller.
  virtual void PushTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task);
  // Runs the task at once on a main-thread Context, else pushes it.
  virtual void PushOrRunTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task);
  // As PushTask, but the task runs before everything already queued.
  virtual void PushFrontTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task);
  // Keeps `task` aside, unrun: it came to run on a host thread while a task
  // it may not run beside ran on another, the `holder` thread, and its
  // holder hands it back with TakeBack once that one ran. It stays a task
  // of this queue: Shutdown drops an unflushable one and waits for a
  // flushable one to come back and flushes it, within the take-down's
  // budget (BeginTakeDown); one that has not come back by then (its holder's run goes on, or runs
  // on Shutdown's own thread), or is set aside once the flush is over (a
  // take-back's end held back again), is flushed by its take-back when
  // that run ends (EndTakenBack), so that a sign-out's deletion is never
  // lost; DropSetAside drops one still aside where its notice is heard.
  // FailAwaitedTasks drops an awaited one, the cut-off all. Its id; 0, and the task stays with the
  // caller, when the queue would drop it now, or no shared pointer owns the
  // queue (its hand-back could not hold it; test builds fail the check).
  // Any thread.
  std::uint64_t SetAside(std::unique_ptr<Task>& task, std::thread::id holder);
  // The task set aside as `id` goes back to the front of the queue: false.
  // One the queue does not take back now (refused, cut off, or its flush is
  // over) stays the queue's, in hand on the calling thread: true, and the
  // caller ends it with EndTakenBack(id) once it holds no lock. Until then
  // the cut-off's drops and DropSetAside's see it, so that it never goes
  // between the two unheard. False too when it was dropped meanwhile.
  bool TakeBack(std::uint64_t id);
  // Ends the task in hand as `id` (TakeBack, or one let go once the flush
  // is over, PushLetGo) on the calling host thread, as the queue's end
  // would have: a flushable one that comes back after Shutdown's flush is
  // flushed here; any other is dropped (an awaited one's waiter fails).
  // Once DropSetAside is over nothing is run: it is dropped here, and the
  // notice behind a deletion among it fails to the host on this thread,
  // before the cut-off can land inside a run of it.
  // Nothing when it was dropped meanwhile. No library mutex may be held.
  void EndTakenBack(std::uint64_t id);
  // The way the holder of a task set aside hands it back, which the holder
  // may keep past the Manager: the host may destroy a queue while another
  // host thread's run still holds one of its tasks. Once the Manager is
  // going nothing passes (its tasks set aside go with it). A hand-back
  // under way holds the queue until it has passed: its end may wait in a
  // host call that never returns, which must not hold the destroy of the
  // queue's owner, so the queue goes where the hand-back ends. Hence only a
  // queue a shared pointer owns sets a task aside (SetAside).
  class HandBack {
   public:
    explicit HandBack(Manager& manager) : manager_(&manager) {}
    // TakeBack on the Manager; false once it is going.
    bool TakeBack(std::uint64_t id);
    // EndTakenBack on the Manager; once it is going, its task went with its
    // queued ones.
    void EndTakenBack(std::uint64_t id);

   private:
    friend class Manager;
    // Calls `through` with the Manager unless it is going; whether it did.
    template <typename Through>
    bool pass(Through through);
    // From a task's set-aside on, the queue is held through `shared`.
    void share(std::weak_ptr<Manager> shared);
    // Nothing passes from now on.
    void close();

    std::mutex mutex_;
    Manager* manager_;
    std::weak_ptr<Manager> shared_;
  };
  // How many tasks are set aside or in hand; any thread.
  std::size_t TasksSetAside() const;
  // The way back for a task set aside here; any thread.
  const std::shared_ptr<HandBack>& HandBackWay() const { return hand_back_; }
  // As PushTask, for a task that waited outside the queue behind one of its
  // tasks, which its run now lets go: it was the queue's all along, so once
  // Shutdown has begun it goes as a queued one does, into the flush (or is
  // flushed here, as EndTakenBack does, once the flush is over) rather
  // than refused. Throws as PushTask does before Shutdown.
  void PushLetGo(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task);
  // Pushes the task and waits until the host has handled it (a write that
  // must be stored before the caller goes on). A task the host failed or
  // dropped throws the broken-promise error; FailAwaitedTasks ends the wait
  // at shutdown, ctx's cancellation throws ContextCanceledException, and a
  // task not handled within kTaskHandledTimeout of `clock` (the caller's)
  // throws InternalError (the task stays queued). Never on the main thread,
  // and never with a mutex held.
  void PushTaskAndWaitUntilHandled(IClock& clock, std::shared_ptr<Context> const& ctx,
                                   std::unique_ptr<Task>&& task);

  // Builds a T and pushes it; a refused task is destroyed and the refusal
  // propagates.
  template <typename T, typename... Args>
  void EmplaceTask(std::shared_ptr<Context> const& ctx, Args&&... args) {
    std::unique_ptr<Task> task = std::make_unique<T>(std::forward<Args>(args)...);
    PushTask(ctx, std::move(task));
  }

  // Builds a T and runs it at once on a main-thread Context, else pushes it.
  template <typename T, typename... Args>
  void EmplaceOrRunTask(std::shared_ptr<Context> const& ctx, Args&&... args) {
    std::unique_ptr<Task> task = std::make_unique<T>(std::forward<Args>(args)...);
    if (ctx && ctx->IsMainThread()) {
      RunTaskOnMainThread(ctx, task);
    } else {
      PushTask(ctx, std::move(task));
    }
  }

  // Runs the task now, on the main thread, without the shutdown test; the
  // task stays with the caller. Failures are reported to the host, not
  // thrown.
  void RunTaskOnMainThread(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>& task);

  // The common callbacks of the host app that serves the Context's source
  // application, or null when that app is not set. A look-up only: a call
  // into an e-mail or voicemail app goes through held MailApps.
  IAppCommon* AppCommon(std::shared_ptr<Context> const& ctx) const;
  // The IPC pipe of that app (only the meeting app has one), or null.
  IAppIPC* AppIPC(std::shared_ptr<Context> const& ctx) const;
  // Runs `task` with the inputs of `ctx`; returns its follow-ups.
  std::vector<std::unique_ptr<Task>> runTask(std::shared_ptr<Context> const& ctx, Task& task);

  // The e-mail and voicemail apps, held for a look-up.
  struct MailApps {
    HeldApp<jxmail::IJxmailApp> jxmail;
    HeldApp<voicemail::IVoicemailApp> voicemail;
  };
  // Holds both slots; a slot whose holder's gate is closed reads as empty.
  MailApps holdMailApps() const;

  // What a run of a task with `ctx` calls the host through.
  class RunHost;
  // A pass of the owner's gate for one host call; throws (the host is cut
  // off) once it is closed.
  HostGate::Pass enterOwner() const;
  // One host call of an object set for good (holding `holder` besides: the
  // pass of a meeting's life), or of a mail app slot.
  template <typename App>
  HostCall<App> callFixed(App* app, std::optional<HostGate::Pass> holder = std::nullopt) const;
  template <typename App>
  HostCall<App> callSlot(AppSlot<App> const& slot) const;
  // One host call of the common callbacks for `ctx`.
  HostCall<IAppCommon> callAppCommon(std::shared_ptr<Context> const& ctx) const;

  // Hands the failure to the host's OnJexobaseError and logs it; never throws.
  void reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& desc) const;

  // The host apps that the e-mail and voicemail tasks answer; any thread.
  void SetJxmailApp(jxmail::IJxmailApp* app) { mail_slots_->jxmail.Set(app); }
  void SetVoicemailApp(voicemail::IVoicemailApp* app) { mail_slots_->voicemail.Set(app); }
  // The one e-mail (voicemail) app of the queue, taken by the object that
  // `owner` names for as long as it is initialised: false, and nothing
  // changes, while another object holds it. Only the holder frees it, so one
  // object's Uninit never silences another's answers. Every call into the
  // app, and every other host call made for the holder (its web requests,
  // through MailSlots), is made under a pass of `gate`, the holder's host
  // gate: the holder closes it before it frees the slot.
  // A task is bound to the object holding its app's slot when the queue
  // takes it (queued, let go, or kept for the cut-off): it reaches that
  // object or none, and once that object has let go of the slot it is
  // dropped unrun. The failures kept for the cut-off that the holder was to
  // hear go with its release.
  bool ClaimJxmailApp(const void* owner, jxmail::IJxmailApp* app, std::shared_ptr<HostGate> gate);
  void ReleaseJxmailApp(const void* owner);
  bool ClaimVoicemailApp(const void* owner, voicemail::IVoicemailApp* app,
                         std::shared_ptr<HostGate> gate);
  void ReleaseVoicemailApp(const void* owner);
  voicemail::IVoicemailApp* GetVoicemailApp() const { return mail_slots_->voicemail.Get(); }
  // The slots, for what else carries their holders' host calls (the web
  // layer).
  std::shared_ptr<const MailAppSlots> MailSlots() const { return mail_slots_; }
  // The holding of the object that work for `ctx` queued now on this thread
  // is of: the one this thread's own work on that slot is bound to
  // (MailAppSlots::HolderOfCallOn), else the slot's holding now; none for
  // an app that holds no slot. However late that work runs, its host calls
  // reach that object in that holding or none.
  std::optional<SlotHolding> HolderOfWorkFor(std::shared_ptr<Context> const& ctx) const;

  // Whether the library talks to a development key server; any thread.
  void SetIsDev(bool is_dev);

  // The meeting calls these when it leaves and when it joins.
  void ShutdownMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                       MeetingOwner owner = {});
  void JoinMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                   MeetingOwner owner = {});
  // Throws JexoAppMeetingShutdownException(operation) once the meeting is
  // shut down or let go of, as its tasks are refused then; any thread.
  void CheckMeetingShutdown(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                            std::string const& operation) const;
  // `owner`'s join failed part way (see ShutdownMeetings::JoinFailed).
  void JoinFailed(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                  MeetingOwner owner) {
    shutdown_meetings_.JoinFailed(meeting_desc, participant, owner);
  }
  // The meeting left, and nothing of it runs any more: the tasks still
  // queued in the life it ends are dropped (every task of the instance for
  // the whole instance), and its shut-down mark goes with them. Its life's
  // host calls under way on other threads are waited for (see
  // ShutdownMeetings::AwaitCallsElsewhere): false when one still ran at the
  // bound. No library mutex may be held.
  bool EndMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                  MeetingOwner owner = {});
  // The host let go of the meeting before its threads ended: none of its
  // tasks or events reaches the host any more, until EndMeeting forgets it;
  // the host calls under way elsewhere are waited for, as EndMeeting does.
  bool ReleaseMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                      MeetingOwner owner = {});
  // A meeting object of `owner`'s app was made (see
  // ShutdownMeetings::MeetingMade).
  void MeetingMade(MeetingOwner owner) { shutdown_meetings_.MeetingMade(owner); }
  // The host let go of `owner`'s meeting object, joined or not: the work of
  // its app no joined meeting owns (see ShutdownMeetings::ReleaseApp)
  // reaches the host no more; its calls under way elsewhere are waited for,
  // as EndMeeting does.
  bool ReleaseMeetingApp(MeetingOwner owner);
  // The gate of the present life of the work of the meeting whose app is
  // `app`, which an event for that app passes besides the queue's own.
  ShutdownMeetings::LifeGate MeetingLife(MeetingDesc const& meeting_desc,
                                         MeetingParticipant const& participant,
                                         IJexoMeetingApp const* app) {
    return shutdown_meetings_.Life(meeting_desc, participant, app);
  }
  // The gate of `owner`'s own life of the instance (see
  // ShutdownMeetings::LifeOf).
  ShutdownMeetings::LifeGate MeetingLifeOf(MeetingDesc const& meeting_desc,
                                           MeetingParticipant const& participant,
                                           MeetingOwner owner) {
    return shutdown_meetings_.LifeOf(meeting_desc, participant, owner);
  }
  // How many meeting instances are marked shut down.
  std::size_t ShutdownMeetingCount() const { return shutdown_meetings_.Size(); }
  // How many meeting lives it keeps for tasks to come.
  std::size_t MeetingLifeCount() const {
    return shutdown_meetings_.LifeCount() + shutdown_meetings_.AwaitedCount();
  }
  // How many meeting objects it keeps as an instance's owner or as one a
  // later join took over.
  std::size_t MeetingOwnerCount() const { return shutdown_meetings_.OwnerCount(); }
  // How many meeting objects were made and not let go of yet.
  std::size_t MadeMeetingCount() const { return shutdown_meetings_.MadeCount(); }

  // How long PushTaskAndWaitUntilHandled waits for the host's main thread,
  // as long as a worker's other reads through the queue wait.
  static constexpr std::chrono::seconds kTaskHandledTimeout{5};

  // How long tasks that ask for delayed deallocation are kept after their
  // run (30 s unless changed).
  void SetTaskDelayMs(std::chrono::milliseconds hold) { hold_time_ = hold; }
  std::size_t NumDelayedTasks() const { return delayed_tasks_.size(); }
  // Releases the expired tasks at the front of the delayed list.
  void clearDelayedTasks();

 protected:
  bool doExecuteQueue(std::shared_ptr<Context> const& ctx, bool flush);
  // Runs one popped task, or drops it with a log line when flushing and it
  // is not flushable; returns whether it ran. The notices that deletions
  // dropped unrun meanwhile kept fail to the host (tellUnrun), with `ctx`.
  bool runOrSkip(std::unique_ptr<Task>& task, bool flush, std::shared_ptr<Context> const& ctx);
  // runOrSkip's run or drop.
  bool runOrDrop(std::unique_ptr<Task>& task, bool flush, std::shared_ptr<Context> const& ctx);
  // The common callbacks for `ctx`, the mail apps' as `mail` holds them.
  IAppCommon* appCommon(std::shared_ptr<Context> const& ctx, MailApps const& mail) const;
  // Throws when the Manager is shut down, the task is awaited after
  // FailAwaitedTasks, or it belongs to a meeting that was left. Called with
  // shutdown_mutex_ held.
  void checkShutdown(Task const& task) const;

  mutable std::mutex shutdown_mutex_;
  bool shutdown_ = false;
  bool awaited_refused_ = false;
  std::atomic<bool> host_cut_off_{false};
  std::shared_ptr<HostGate> host_calls_ = std::make_shared<HostGate>();
  ManagerState state_;
  ShutdownMeetings shutdown_meetings_;
  ThreadSafeQueue<Task> queue_;
  std::list<DelayedTask> delayed_tasks_;
  std::chrono::milliseconds hold_time_{30000};
  IJexoApp* meeting_app_ = nullptr;
  // The host's store and the app that hears of each access; not owned.
  ISecretStore* secret_store_ = nullptr;
  IAppCommon* log_app_ = nullptr;
  IJexoAppService* service_app_ = nullptr;
  IJexoPhoneApp* phone_app_ = nullptr;
  // The e-mail and voicemail objects claim and free these on any thread
  // while the tasks on other threads read them.
  std::shared_ptr<MailAppSlots> mail_slots_;

 private:
  Manager(IJexoApp* meeting_app, IJexoAppService* service_app, IJexoPhoneApp* phone_app,
          jxmail::IJxmailApp* jxmail_app, IAppCommon* log_app, ISecretStore* secret_store);

  // The common part of PushTask and PushFrontTask.
  void enqueue(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task, bool front,
               char const* site);
  // Runs one popped task: Run, AfterRun, follow-ups, then destroy or delay.
  void runQueuedTask(std::unique_ptr<Task>& task);
  // Shutdown's wait, within take_down_, for a flushable task set aside behind a
  // run on another thread to come back: whether one did. Dropped meanwhile
  // into `dropped`: the unflushable ones. Once none came back the flush is
  // over: the ones still aside are their take-backs' to flush, and from
  // then on none is set aside.
  bool awaitTakenBack(std::vector<std::unique_ptr<Task>>& dropped);
  // Moves the tasks set aside that `drop` picks into `dropped`. With
  // shutdown_mutex_ held.
  template <typename Pick>
  void dropAsideLocked(Pick drop, std::vector<std::unique_ptr<Task>>& dropped);

  // What a task is bound to: its context and the holder of its app's slot
  // (Task::SlotHolder).
  struct Binding {
    std::shared_ptr<Context> ctx;
    std::optional<SlotHolding> slot_holder;
  };
  // A task set aside, and the thread whose run holds it back; or one in
  // hand, and the thread that ends it (EndTakenBack), which holds no task
  // while it runs it.
  struct Aside {
    std::unique_ptr<Task> task;
    std::thread::id holder;
    bool in_hand = false;
    // While its end runs it: the deletions it is counted among, and
    // whether the notice behind them is that run's to tell the host.
    std::shared_ptr<AwaitedDeletions> running;
    bool telling = false;
    // And what the task was bound to, under which the notice that run
    // does not finish is told.
    Binding bound;
  };
  // The notices a still-running deletion's failure left, with the binding
  // of the task they were behind.
  struct LeftBehind {
    Binding bound;
    std::vector<std::unique_ptr<Task>> notices;
  };
  // Keeps the task in hand on this thread, for its EndTakenBack: the one
  // way a task of this queue leaves it once the flush is over. With
  // shutdown_mutex_ held.
  void keepInHandLocked(Aside& aside);
  // DropSetAside's wait, within take_down_, for the tasks in hand on
  // other threads to end. The notice behind a deletion still running then
  // is to tell, on this thread, that it did not finish
  // (AwaitedDeletions::FailStillRunning): each task's go into
  // `still_running` apart, for its own binding; one a run
  // tells the host already is waited for within it too. With
  // `lock` of shutdown_mutex_ held.
  void awaitInHandLocked(std::unique_lock<std::mutex>& lock,
                         std::vector<LeftBehind>& still_running);
  // RunTaskOnMainThread's run, on the calling host thread with `ctx`.
  void runAtOnce(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>& task);
  // Destroys `tasks` unrun, each with its own context: the notice behind a
  // deletion among them, or among the tasks that wait behind one (a
  // record's tasks, UnconfirmedDevicePosts), fails to the host through
  // tellUnrun rather than going with it. Every task the queue drops goes
  // here, or through runOrSkip.
  template <typename Tasks>
  void dropUnrun(Tasks tasks);
  // dropUnrun of one task.
  void dropOneUnrun(std::unique_ptr<Task>& task);
  // Runs the notices that deletions dropped unrun kept (UnrunDeletionNotices),
  // each failing, on this host thread with `ctx`, or keeps them for the
  // cut-off on a host thread when this is one of the library's or the host
  // was cut off ahead of the take-down; none reaches the host once it is
  // cut off for good.
  // Each is bound to `holder`, the slot holding of the task whose drop left
  // them (Task::SlotHolder). Every task of a slot's app is bound when the
  // queue takes it: one of them reaching here unbound would reach whichever
  // object holds the slot by then, so it goes with a line of the queue's
  // own, and in test builds fails the test.
  void tellUnrun(std::shared_ptr<Context> const& ctx, std::vector<std::unique_ptr<Task>> notices,
                 std::optional<SlotHolding> holder);
  // Writes `line` to the queue's own log app, which no object of a slot
  // holds, unless the host is cut off; never throws.
  void logOwn(std::string const& line) const;
  // The tasks set aside or in hand, by id, and the next id; with
  // shutdown_mutex_.
  std::map<std::uint64_t, Aside> aside_;
  std::uint64_t aside_ids_ = 0;
  // Shutdown's flush is over: nothing runs the queue any more, none is set
  // aside, and one still set aside is flushed by its take-back.
  bool flush_ended_ = false;
  // DropSetAside has dropped what was left: a take-back ending from now on
  // runs nothing, and the notice behind what it drops fails where it ends.
  bool set_aside_dropped_ = false;
  // The slot of an app that objects of the queue take in turn, whose holder
  // hears the common callbacks for `ctx`; kNone for an app set for good.
  enum class MailSlot { kNone, kJxmail, kVoicemail };
  MailSlot mailSlotOf(std::shared_ptr<Context> const& ctx) const;
  // That slot's holding now; none for kNone.
  std::optional<SlotHolding> holderOf(std::shared_ptr<Context> const& ctx) const;
  // Sets `ctx` as the task's context and binds the task to the holder of
  // its app's slot now (Task::BindToSlotHolder): the one place a task the
  // queue takes is tied to the object it is of.
  void bindToItsApp(std::shared_ptr<Context> const& ctx, Task& task) const;
  // Whether the holding the task is bound to is still its app's slot's (the
  // object holds it, in the same life); a task of an app set for good
  // always is. One that is not is dropped
  // unrun, its notices told to that object or none.
  bool heldByItsHolder(Task const& task) const;
  // Drops the kept notices that the holder of `slot` in the holding its
  // release `ended` was to hear.
  void forgetNoticesOf(MailSlot slot, SlotHolding ended);

  // The notices a take-down dropped on one of the library's threads, or
  // after a cut-off ahead of it (cut_off_ahead_), each failing, for the
  // cut-off on the host's thread to tell, each bound to the holder of its
  // app's slot (Task::SlotHolder), the one object that may hear it; with
  // shutdown_mutex_.
  std::vector<std::unique_ptr<Task>> notices_left_;
  // The host was cut off on a thread the take-down joins, ahead of that
  // take-down, whose failures are kept in notices_left_ for the cut-off on a
  // host thread; with shutdown_mutex_.
  bool cut_off_ahead_ = false;
  // Cut off, but on a thread telling the failures kept past a cut-off ahead
  // of the take-down (CutHostOff).
  bool cutOffHere() const;
  // The take-down's one budget, from the owner's Uninit or else from
  // Shutdown, for every wait of the take-down on the host's other threads;
  // with shutdown_mutex_.
  std::optional<TakeDownBudget> take_down_;
  // Waits for the host calls of `ended` under way elsewhere, within the
  // take-down's budget once it has begun.
  bool awaitMeetingCallsElsewhere(ShutdownMeetings::EndedLives const& ended);
  // Told when one comes back or an EndTakenBack ended, and at the cut-off.
  std::condition_variable taken_back_;
  std::shared_ptr<HandBack> hand_back_ = std::make_shared<HandBack>(*this);
};

}  // namespace jexobase
