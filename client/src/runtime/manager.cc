#include "runtime/manager.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <gsl/util>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/i_app_common.h"
#include "api/i_app_ipc.h"
#include "api/i_jexo_app.h"
#include "api/i_jexo_app_service.h"
#include "api/i_jexo_phone_app.h"
#include "api/i_jxmail_app.h"
#include "api/i_voicemail_app.h"
#include "core/check_report.h"
#include "core/client_exception.h"
#include "core/host_wait_check.h"
#include "core/internal_error.h"
#include "core/jexo_app_manager_shutdown_exception.h"
#include "core/jexo_app_meeting_shutdown_exception.h"
#include "core/library_thread.h"
#include "core/log_level.h"
#include "core/peer_shadow_scope.h"
#include "core/take_down.h"
#include "runtime/host_answer_signal.h"
#include "runtime/meeting_task.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/taken_back_hook.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeNotMainThread = static_cast<InternalErrorExtendedCode>(64);
constexpr auto kExtCodeTaskHandledTimeout = static_cast<InternalErrorExtendedCode>(189);

template <typename App>
IAppCommon* commonOf(App* app) {
  return app == nullptr ? nullptr : static_cast<IAppCommon*>(app);
}

bool isMainThread(std::shared_ptr<Context> const& ctx) { return ctx && ctx->IsMainThread(); }

// The queue's tasks call the host: on one of the library's threads (a
// public call the host makes from a web request's handler) they wait for
// the host's next call on a thread of its own.
bool leftForTheHostsThread() { return LibraryThread::Current(); }

// The queue whose failures this thread tells past a cut-off that came ahead
// of the take-down (Manager::CutHostOff).
thread_local const Manager* t_telling_past_the_cut_off = nullptr;

[[noreturn]] void throwNotMainThread(char const* site, int line) {
  throw InternalError(
      1, std::string(site) + "(" + std::to_string(line) + "): must be called from the main thread",
      kExtCodeNotMainThread);
}

}  // namespace

Manager::Manager(IJexoApp* meeting_app, IJexoAppService* service_app, IJexoPhoneApp* phone_app,
                 jxmail::IJxmailApp* jxmail_app, IAppCommon* log_app, ISecretStore* secret_store)
    : meeting_app_(meeting_app),
      secret_store_(secret_store),
      log_app_(log_app),
      service_app_(service_app),
      phone_app_(phone_app),
      mail_slots_(std::make_shared<MailAppSlots>(jxmail_app)) {}

Manager::Manager(IJexoApp* app, ISecretStore* secret_store)
    : Manager(app, nullptr, nullptr, nullptr, commonOf(app), secret_store) {}

Manager::Manager(IJexoAppService* app, ISecretStore* secret_store)
    : Manager(nullptr, app, nullptr, nullptr, commonOf(app), secret_store) {}

Manager::Manager(IJexoPhoneApp* app, ISecretStore* secret_store)
    : Manager(nullptr, nullptr, app, nullptr, commonOf(app), secret_store) {}

Manager::Manager(jxmail::IJxmailApp* app, ISecretStore* secret_store)
    : Manager(nullptr, nullptr, nullptr, app, commonOf(app), secret_store) {}

Manager::~Manager() {
  hand_back_->close();
  // Its tasks set aside go first, outside the lock: whoever would hand one
  // back meanwhile finds none. The last hand-back may end the queue on
  // another object's host thread, inside that run's notice scope: what the
  // drops leave goes through this queue's own.
  std::vector<std::unique_ptr<Task>> aside;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    for (auto& entry : aside_) {
      if (entry.second.task) aside.push_back(std::move(entry.second.task));
    }
    aside_.clear();
  }
  dropUnrun(std::move(aside));
  dropUnrun(queue_.take_if([](Task const&) { return true; }));
}

void Manager::SetIsDev(bool is_dev) { state_.is_dev = is_dev; }

IAppCommon* Manager::AppCommon(std::shared_ptr<Context> const& ctx) const {
  return appCommon(ctx, holdMailApps());
}

IAppCommon* Manager::appCommon(std::shared_ptr<Context> const& ctx, MailApps const& mail) const {
  Context::SourceApplication src_app = ctx ? ctx->GetSrcApp() : Context::NONE;
  switch (src_app) {
    case Context::NONE:
      if (meeting_app_ != nullptr) return commonOf(meeting_app_);
      if (service_app_ != nullptr) return commonOf(service_app_);
      if (phone_app_ != nullptr) return commonOf(phone_app_);
      return commonOf(mail.jxmail.app);
    case Context::JB_SERVICE:
      return commonOf(service_app_);
    case Context::JB_JXMAIL:
      return commonOf(mail.jxmail.app);
    case Context::JB_MEETING:
    case Context::JB_WEBINAR:
      return commonOf(meeting_app_);
    case Context::JB_PHONE:
      return commonOf(phone_app_);
    case Context::JB_VOICEMAIL:
      return commonOf(mail.voicemail.app);
  }
  throw ClientException(1, "AppCommon: unhandled src app case", EXT_CODE_NONE);
}

Manager::MailApps Manager::holdMailApps() const {
  return {mail_slots_->jxmail.Hold(), mail_slots_->voicemail.Hold()};
}

IAppIPC* Manager::AppIPC(std::shared_ptr<Context> const& ctx) const {
  Context::SourceApplication src_app = ctx ? ctx->GetSrcApp() : Context::NONE;
  switch (src_app) {
    case Context::NONE:
    case Context::JB_MEETING:
    case Context::JB_WEBINAR:
      return meeting_app_ == nullptr ? nullptr : static_cast<IAppIPC*>(meeting_app_);
    case Context::JB_SERVICE:
    case Context::JB_JXMAIL:
    case Context::JB_PHONE:
    case Context::JB_VOICEMAIL:
      return nullptr;
  }
  throw ClientException(1, "AppIPC: unhandled src app case", EXT_CODE_NONE);
}

class Manager::RunHost : public TaskHost {
 public:
  RunHost(Manager const& manager, std::shared_ptr<Context> const& ctx)
      : manager_(manager), ctx_(ctx) {}

  HostCall<IJexoApp> MeetingApp() const override {
    return manager_.callFixed(manager_.meeting_app_);
  }
  HostCall<IJexoMeetingApp> MeetingInstanceApp(IJexoMeetingApp* app,
                                               std::optional<HostGate::Pass> life) const override {
    return manager_.callFixed(app, std::move(life));
  }
  HostCall<IJexoAppService> ServiceApp() const override {
    return manager_.callFixed(manager_.service_app_);
  }
  HostCall<IJexoPhoneApp> PhoneApp() const override {
    return manager_.callFixed(manager_.phone_app_);
  }
  HostCall<jxmail::IJxmailApp> JxmailApp() const override {
    return manager_.callSlot(manager_.mail_slots_->jxmail);
  }
  HostCall<voicemail::IVoicemailApp> VoicemailApp() const override {
    return manager_.callSlot(manager_.mail_slots_->voicemail);
  }
  HostCall<IAppCommon> AppCommon() const override { return manager_.callAppCommon(ctx_); }
  HostCall<IAppIPC> AppIPC() const override { return manager_.callFixed(manager_.AppIPC(ctx_)); }
  HostCall<ISecretStore> SecretStore() const override {
    return manager_.callFixed(manager_.secret_store_);
  }
  HostCall<IAppCommon> SecretStoreLog() const override {
    return manager_.callFixed(manager_.log_app_);
  }

 private:
  Manager const& manager_;
  std::shared_ptr<Context> const& ctx_;
};

HostGate::Pass Manager::enterOwner() const {
  HostGate::Pass pass = host_calls_->EnterForOneCall();
  if (cutOffHere() || !pass) ThrowHostCutOff();
  return pass;
}

template <typename App>
HostCall<App> Manager::callFixed(App* app, std::optional<HostGate::Pass> holder) const {
  if (app == nullptr) return {};
  return {app, enterOwner(), std::move(holder)};
}

template <typename App>
HostCall<App> Manager::callSlot(AppSlot<App> const& slot) const {
  // The owner's pass is the one of the call, taken last.
  HeldApp<App> held = mail_slots_->HoldOnThisThread(slot);
  HostGate::Pass owner = enterOwner();
  return {held.app, std::move(owner), std::move(held.pass)};
}

Manager::MailSlot Manager::mailSlotOf(std::shared_ptr<Context> const& ctx) const {
  const Context::SourceApplication src_app = ctx ? ctx->GetSrcApp() : Context::NONE;
  const bool only_mail =
      meeting_app_ == nullptr && service_app_ == nullptr && phone_app_ == nullptr;
  if (src_app == Context::JB_JXMAIL || (src_app == Context::NONE && only_mail)) {
    return MailSlot::kJxmail;
  }
  if (src_app == Context::JB_VOICEMAIL) return MailSlot::kVoicemail;
  return MailSlot::kNone;
}

std::optional<SlotHolding> Manager::holderOf(std::shared_ptr<Context> const& ctx) const {
  switch (mailSlotOf(ctx)) {
    case MailSlot::kJxmail:
      return mail_slots_->jxmail.Holding();
    case MailSlot::kVoicemail:
      return mail_slots_->voicemail.Holding();
    case MailSlot::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<SlotHolding> Manager::HolderOfWorkFor(std::shared_ptr<Context> const& ctx) const {
  switch (mailSlotOf(ctx)) {
    case MailSlot::kJxmail:
      return MailAppSlots::HolderOfCallOn(mail_slots_->jxmail);
    case MailSlot::kVoicemail:
      return MailAppSlots::HolderOfCallOn(mail_slots_->voicemail);
    case MailSlot::kNone:
      break;
  }
  return std::nullopt;
}

void Manager::bindToItsApp(std::shared_ptr<Context> const& ctx, Task& task) const {
  task.SetContext(ctx);
  task.BindToSlotHolder(HolderOfWorkFor(ctx));
}

bool Manager::heldByItsHolder(Task const& task) const {
  const std::optional<SlotHolding> holder = task.SlotHolder();
  return !holder || holderOf(task.GetContext()) == holder;
}

HostCall<IAppCommon> Manager::callAppCommon(std::shared_ptr<Context> const& ctx) const {
  switch (mailSlotOf(ctx)) {
    case MailSlot::kJxmail: {
      HeldApp<jxmail::IJxmailApp> held = mail_slots_->HoldOnThisThread(mail_slots_->jxmail);
      return {commonOf(held.app), enterOwner(), std::move(held.pass)};
    }
    case MailSlot::kVoicemail: {
      HeldApp<voicemail::IVoicemailApp> held =
          mail_slots_->HoldOnThisThread(mail_slots_->voicemail);
      return {commonOf(held.app), enterOwner(), std::move(held.pass)};
    }
    case MailSlot::kNone:
      break;
  }
  return {appCommon(ctx, MailApps{}), enterOwner(), std::nullopt};
}

std::vector<std::unique_ptr<Task>> Manager::runTask(std::shared_ptr<Context> const& ctx,
                                                    Task& task) {
  const RunHost host(*this, ctx);
  // The flag may change on any thread, and two host threads may run tasks
  // at once: each run names its keys through a wrapper of its own.
  ManagerSecretStoreWrapper secret_store(host, state_.is_dev);
  TaskInput input;
  input.secret_store = &secret_store;
  input.state = &state_;
  input.shutdown_meetings = &shutdown_meetings_;
  input.host = &host;
  return task.Run(input);
}

void Manager::CheckMeetingShutdown(MeetingDesc const& meeting_desc,
                                   MeetingParticipant const& participant,
                                   std::string const& operation) const {
  if (shutdown_meetings_.IsMeetingShutdown(meeting_desc, participant)) {
    throw JexoAppMeetingShutdownException(operation);
  }
}

void Manager::checkShutdown(Task const& task) const {
  if (shutdown_ || (awaited_refused_ && task.IsAwaited())) {
    throw JexoAppManagerShutdownException(task.GetType());
  }
  auto const* meeting_task = dynamic_cast<MeetingTask const*>(&task);
  if (meeting_task != nullptr) {
    CheckMeetingShutdown(meeting_task->GetMeetingDesc(), meeting_task->GetMeetingParticipant(),
                         task.GetType());
  }
}

void Manager::enqueue(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task, bool front,
                      char const* site) {
  if (!task) {
    throw InternalError(1, std::string(site) + ": null task", EXT_CODE_NONE);
  }
  if (task->CallsHostApp()) CheckNoHostTaskForPeerShadow(task->GetType());
  bindToItsApp(ctx, *task);
  // The test and the append are one step under the shutdown lock: a task
  // that passed the test is in the queue before Shutdown can set the flag
  // and flush, so no accepted task lands behind the flush.
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  checkShutdown(*task);
  if (auto* const meeting_task = dynamic_cast<MeetingTask*>(task.get())) {
    meeting_task->SetLife(shutdown_meetings_.Life(meeting_task->GetMeetingDesc(),
                                                  meeting_task->GetMeetingParticipant(),
                                                  meeting_task->App()));
  }
  if (front) {
    queue_.push_front(std::move(task));
  } else {
    queue_.push(std::move(task));
  }
}

void Manager::PushTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task) {
  enqueue(ctx, std::move(task), false, "PushTask");
}

void Manager::PushFrontTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task) {
  enqueue(ctx, std::move(task), true, "PushFrontTask");
}

void Manager::PushTaskAndWaitUntilHandled(IClock& clock, std::shared_ptr<Context> const& ctx,
                                          std::unique_ptr<Task>&& task) {
  std::future<void> handled = task->SetupOnTaskHandled();
  const std::shared_ptr<HostAnswerSignal> signal = task->HandledSignal();
  PushTask(ctx, std::move(task));
  // Only the host's main thread runs the task: a host that stops turning its
  // loop must not hold this thread for good.
  if (!signal->WaitFor(clock, ctx, handled, kTaskHandledTimeout)) {
    // The task stays queued and runs later; the caller has given up on it.
    throw InternalError(1, "task handled: timed out", kExtCodeTaskHandledTimeout);
  }
  handled.get();
}

void Manager::PushOrRunTask(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task) {
  if (isMainThread(ctx)) {
    RunTaskOnMainThread(ctx, task);
  } else {
    PushTask(ctx, std::move(task));
  }
}

void Manager::RunTaskOnMainThread(std::shared_ptr<Context> const& ctx,
                                  std::unique_ptr<Task>& task) {
  if (!isMainThread(ctx)) {
    throwNotMainThread("RunTaskOnMainThread", __LINE__);
  }
  if (!task) {
    throw InternalError(1, "RunTaskOnMainThread: null task", EXT_CODE_NONE);
  }
  runAtOnce(ctx, task);
}

void Manager::runAtOnce(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>& task) {
  if (cutOffHere()) return;
  task->SetContext(ctx);
  const MailAppSlots::ThreadBinding told_to = mail_slots_->BindThisThread(task->SlotHolder());
  try {
    // Tasks run this way return no follow-ups and have no producer waiting
    // for AfterRun; whatever Run returns is dropped.
    runTask(ctx, *task);
  } catch (InternalError const& e) {
    reportErr(ctx, e.ToErrorDesc());
  } catch (std::exception const& e) {
    reportErr(ctx, ErrorDesc(1, e.what()));
  }
}

bool Manager::ExecuteQueue(std::shared_ptr<Context> const& ctx, bool flush) {
  return doExecuteQueue(ctx, flush);
}

void Manager::BeginTakeDown(TakeDownBudget budget) {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  if (!take_down_) take_down_.emplace(budget);
}

void Manager::dropOneUnrun(std::unique_ptr<Task>& task) {
  const std::shared_ptr<Context> task_ctx = task->GetContext();
  const std::optional<SlotHolding> holder = task->SlotHolder();
  UnrunDeletionNotices notices;
  UnrunDeletionNotices::Drop(task);
  tellUnrun(task_ctx, notices.Take(), holder);
}

template <typename Tasks>
void Manager::dropUnrun(Tasks tasks) {
  for (std::unique_ptr<Task>& task : tasks) dropOneUnrun(task);
}

bool Manager::Shutdown(std::shared_ptr<Context> const& ctx) {
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    if (shutdown_) {
      throw ClientException(1, "Shutdown: Programming error, manager already shutdown",
                            EXT_CODE_MANAGER_SHUTDOWN);
    }
    shutdown_ = true;
    if (!take_down_) take_down_.emplace(*g_systemClock);
  }
  bool ran = doExecuteQueue(ctx, true);
  // A flushable task set aside is flushed once it comes back, as a queued
  // one is: a deletion it dropped would leave its record stored.
  for (;;) {
    std::vector<std::unique_ptr<Task>> dropped;
    const bool again = awaitTakenBack(dropped);
    // Destroyed outside the lock, as the queue's are.
    dropUnrun(std::move(dropped));
    if (!again) break;
    ran = doExecuteQueue(ctx, true) || ran;
  }
  return ran;
}

bool Manager::awaitTakenBack(std::vector<std::unique_ptr<Task>>& dropped) {
  std::unique_lock<std::mutex> lock(shutdown_mutex_);
  dropAsideLocked([](Aside const& aside) { return !aside.task->IsFlushable(); }, dropped);
  // One held back behind a run on this very thread (the host shuts this
  // queue down from inside that run) cannot come back before this returns.
  const std::thread::id here = std::this_thread::get_id();
  const auto comes_back = [this, here] {
    return std::any_of(aside_.begin(), aside_.end(), [here](auto const& aside) {
      return !aside.second.in_hand && aside.second.holder != here;
    });
  };
  if (comes_back() && !host_cut_off_) {
    // It comes back once a task on another host thread has run.
    lock.unlock();
    CheckNoMutexHeldForHostWait("Manager::Shutdown");
    lock.lock();
    take_down_->WaitOn(taken_back_, lock, [this, &comes_back] {
      return !queue_.empty() || !comes_back() || host_cut_off_;
    });
  }
  if (!queue_.empty() && !host_cut_off_) return true;
  // Nothing runs the queue from now on, and none is set aside any more.
  // Those still aside are all flushable, and each is flushed where its
  // holder's run hands it back, on that thread, as this flush would have:
  // a deletion dropped here would leave its record stored after the
  // sign-out that queued it was reported done. Each stays this queue's
  // until that take-back ended it (keepInHandLocked).
  flush_ended_ = true;
  return false;
}

template <typename Pick>
void Manager::dropAsideLocked(Pick drop, std::vector<std::unique_ptr<Task>>& dropped) {
  for (auto it = aside_.begin(); it != aside_.end();) {
    // One in hand whose take-back runs it now is that run's until it ends.
    if (it->second.task && drop(it->second)) {
      dropped.push_back(std::move(it->second.task));
      it = aside_.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t Manager::SetAside(std::unique_ptr<Task>& task, std::thread::id holder) {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  // Once the flush is over a flushable one is still kept: the end of one
  // taken back that another run holds back again must not destroy it here,
  // on a host thread, where the notice behind it would go unheard.
  if (host_cut_off_ || (awaited_refused_ && task->IsAwaited()) ||
      (shutdown_ && !task->IsFlushable())) {
    return 0;
  }
  // The caller reaches the queue, so it is alive. Its hand-back must hold
  // it past a destroy that would otherwise wait on the host (HandBack).
  std::weak_ptr<Manager> shared = weak_from_this();
  if (shared.expired()) {
#ifdef JEXOBASE_SHARED_QUEUE_CHECK
    ReportFailedCheck("a task set aside on a queue no shared pointer owns: " + task->GetType());
#endif
    return 0;
  }
  hand_back_->share(std::move(shared));
  // Taken by the queue as a queued one is: it comes back, or goes, as a
  // task of the object it was of.
  bindToItsApp(task->GetContext(), *task);
  const std::uint64_t id = ++aside_ids_;
  aside_.emplace(id, Aside{std::move(task), holder, false, nullptr, false, {}});
  return id;
}

void Manager::keepInHandLocked(Aside& aside) {
  aside.in_hand = true;
  aside.holder = std::this_thread::get_id();
}

bool Manager::TakeBack(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    const auto found = aside_.find(id);
    if (found == aside_.end() || found->second.in_hand) return false;
    // Cut off, it is dropped as a queued task is, never queued again; once
    // the flush is over, nothing would run it from the queue. Either way it
    // stays this queue's until its end: an Uninit landing before that drops
    // it where the host still hears of a notice behind it.
    bool refused = host_cut_off_ || flush_ended_;
    try {
      // Once shut down, only Shutdown's wait kept it: it joins the flush.
      if (!refused && !shutdown_) checkShutdown(*found->second.task);
    } catch (std::exception const&) {
      refused = true;
    }
    if (refused) {
      keepInHandLocked(found->second);
      return true;
    }
    queue_.push_front(std::move(found->second.task));
    aside_.erase(found);
  }
  taken_back_.notify_all();
  return false;
}

void Manager::EndTakenBack(std::uint64_t id) {
  std::unique_ptr<Task> task;
  bool flush = false;
  bool told_here = false;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    const auto found = aside_.find(id);
    if (found == aside_.end() || !found->second.in_hand || !found->second.task) return;
    task = std::move(found->second.task);
    found->second.running = task->AwaitedBy();
    found->second.bound = {task->GetContext(), task->SlotHolder()};
    // Once DropSetAside dropped what was left, nothing of the queue runs:
    // a run now could end past the cut-off that follows, the notice behind
    // it unheard. It goes here instead, its notice failing at once.
    told_here = set_aside_dropped_ && !host_cut_off_;
    flush =
        flush_ended_ && !told_here && !host_cut_off_ && !(awaited_refused_ && task->IsAwaited());
  }
  // In hand still while it runs or goes, so that DropSetAside waits for its
  // notice to reach the host before the cut-off.
  const auto ended = gsl::finally([this, id] {
    {
      std::lock_guard<std::mutex> lock(shutdown_mutex_);
      aside_.erase(id);
    }
    taken_back_.notify_all();
  });
  if (flush) {
    runOrSkip(task, true, task->GetContext());
  } else {
    dropOneUnrun(task);
  }
}

std::size_t Manager::TasksSetAside() const {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  return aside_.size();
}

template <typename Through>
bool Manager::HandBack::pass(Through through) {
  Manager* manager = nullptr;
  // Released last: the queue may end here.
  std::shared_ptr<Manager> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manager_ == nullptr) return false;
    manager = manager_;
    held = shared_.lock();
    // Its last owner let go of it (it is going), or it never set a task
    // aside.
    if (!held) return false;
  }
  through(*manager);
  return true;
}

void Manager::HandBack::share(std::weak_ptr<Manager> shared) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shared_.expired()) shared_ = std::move(shared);
}

bool Manager::HandBack::TakeBack(std::uint64_t id) {
  bool in_hand = false;
  pass([&](Manager& manager) { in_hand = manager.TakeBack(id); });
  return in_hand;
}

void Manager::HandBack::EndTakenBack(std::uint64_t id) {
  TakenBackHook::Reached(TakenBackHook::Point::kInHand);
  pass([&](Manager& manager) { manager.EndTakenBack(id); });
}

void Manager::HandBack::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  manager_ = nullptr;
}

void Manager::PushLetGo(std::shared_ptr<Context> const& ctx, std::unique_ptr<Task>&& task) {
  std::uint64_t in_hand = 0;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    if (flush_ended_) {
      bindToItsApp(ctx, *task);
      in_hand = ++aside_ids_;
      keepInHandLocked(aside_[in_hand] = Aside{std::move(task), {}, false, nullptr, false, {}});
    } else if (shutdown_ && !host_cut_off_) {
      if (task->CallsHostApp()) CheckNoHostTaskForPeerShadow(task->GetType());
      bindToItsApp(ctx, *task);
      queue_.push(std::move(task));
      queued = true;
    }
  }
  if (in_hand != 0) {
    EndTakenBack(in_hand);
  } else if (queued) {
    // Shutdown may be waiting for a task set aside: the queue has work.
    taken_back_.notify_all();
  } else {
    PushTask(ctx, std::move(task));
  }
}

void Manager::FailAwaitedTasks() {
  std::vector<std::unique_ptr<Task>> aside;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    awaited_refused_ = true;
    // Cut off, none of them would reach the host: each goes now, as the
    // queue's do, rather than wait for its holder.
    dropAsideLocked([this](Aside const& held) { return host_cut_off_ || held.task->IsAwaited(); },
                    aside);
  }
  // Destroyed here, outside the lock: each breaks the promise its waiter
  // holds, which wakes it.
  dropUnrun(std::move(aside));
  dropUnrun(queue_.take_if([](Task const& task) { return task.IsAwaited(); }));
  // A shutdown waiting for a task set aside ends at the cut-off.
  taken_back_.notify_all();
}

void Manager::DropSetAside() {
  std::vector<LeftBehind> still_running;
  std::vector<std::unique_ptr<Task>> aside;
  {
    std::unique_lock<std::mutex> lock(shutdown_mutex_);
    if (!flush_ended_) return;
    awaitInHandLocked(lock, still_running);
    dropAsideLocked([](Aside const&) { return true; }, aside);
    set_aside_dropped_ = true;
  }
  // Told outside the lock, each under the binding of the task it was
  // behind: the tasks may be of objects that took the slot in turn.
  for (LeftBehind& left : still_running) {
    tellUnrun(left.bound.ctx, std::move(left.notices), left.bound.slot_holder);
  }
  dropUnrun(std::move(aside));
}

void Manager::tellUnrun(std::shared_ptr<Context> const& ctx,
                        std::vector<std::unique_ptr<Task>> notices,
                        std::optional<SlotHolding> holder) {
  if (notices.empty()) return;
  // Told now or later, a notice of an app that objects take in turn must
  // reach the object it is of, not the one holding the slot by then: one of
  // no known holding passes no object's gate, and goes with a line.
  if (!holder && mailSlotOf(ctx) != MailSlot::kNone) {
#ifdef JEXOBASE_BOUND_NOTICE_CHECK
    ReportFailedCheck("a notice behind a task never bound to its app's slot holder: " +
                      notices.front()->GetType());
#endif
    for (std::unique_ptr<Task> const& notice : notices) {
      logOwn("dropped unrun, bound to no object of its app: " + notice->GetType());
    }
    return;
  }
  for (std::unique_ptr<Task>& notice : notices) notice->BindToSlotHolder(holder);
  {
    // A take-down on one of the library's threads reaches the host not
    // there, nor one the host was cut off ahead of: its notices wait for
    // the cut-off on the host's thread.
    const std::lock_guard<std::mutex> lock(shutdown_mutex_);
    if (leftForTheHostsThread() || cut_off_ahead_) {
      if (host_cut_off_ && !cut_off_ahead_) return;
      for (std::unique_ptr<Task>& notice : notices) {
        notice->SetContext(ctx);
        notices_left_.push_back(std::move(notice));
      }
      return;
    }
  }
  for (std::unique_ptr<Task>& notice : notices) runAtOnce(ctx, notice);
}

bool Manager::NoticesLeft() const {
  const std::lock_guard<std::mutex> lock(shutdown_mutex_);
  return !notices_left_.empty();
}

void Manager::awaitInHandLocked(std::unique_lock<std::mutex>& lock,
                                std::vector<LeftBehind>& still_running) {
  // One in hand on this very thread (the host takes the owner down from
  // inside what its end runs) cannot end before this returns.
  const std::thread::id here = std::this_thread::get_id();
  const auto in_hand_elsewhere = [this, here](auto waited) {
    return std::any_of(aside_.begin(), aside_.end(), [here, &waited](auto const& aside) {
      return aside.second.in_hand && aside.second.holder != here && waited(aside.second);
    });
  };
  const auto every_one = [](Aside const&) { return true; };
  if (!in_hand_elsewhere(every_one) || host_cut_off_) return;
  // The host's other threads get the take-down's one budget: what is left
  // of it, and once it is spent nothing more.
  if (take_down_->Left().count() > 0) {
    lock.unlock();
    CheckNoMutexHeldForHostWait("Manager::DropSetAside");
    TakenBackHook::Reached(TakenBackHook::Point::kAwaitingInHand);
    lock.lock();
  }
  const auto wait_for = [this, &lock, &in_hand_elsewhere](auto waited) {
    take_down_->WaitOn(taken_back_, lock, [this, &in_hand_elsewhere, &waited] {
      return !in_hand_elsewhere(waited) || host_cut_off_;
    });
  };
  wait_for(every_one);
  // A deletion still running now (its host store call outlasts the wait)
  // would hand its notice to a host cut off by then: the notice tells from
  // here, under its task's binding, that the deletion did not finish, and
  // its run tells the host nothing more.
  // One whose run has the notice already tells the host now.
  bool telling = false;
  for (auto& entry : aside_) {
    Aside& aside = entry.second;
    if (!aside.in_hand || aside.holder == here || aside.task || !aside.running) continue;
    UnrunDeletionNotices notices;
    aside.telling = aside.running->FailStillRunning();
    telling = telling || aside.telling;
    still_running.push_back({aside.bound, notices.Take()});
  }
  if (telling && !host_cut_off_) wait_for([](Aside const& aside) { return aside.telling; });
}

void Manager::CutHostOff() {
  std::vector<std::unique_ptr<Task>> left;
  bool past_the_cut_off = false;
  {
    const std::lock_guard<std::mutex> lock(shutdown_mutex_);
    if (LibraryThread::JoinedByATakeDown()) {
      // Ahead of the take-down, which the host's next call on a thread of
      // its own carries out (an Uninit asked on a pool's thread): the
      // failures it drops are kept for its cut-off there.
      cut_off_ahead_ = cut_off_ahead_ || !host_cut_off_;
    } else {
      past_the_cut_off = std::exchange(cut_off_ahead_, false);
      left.swap(notices_left_);
    }
  }
  if (!leftForTheHostsThread()) {
    // Past a cut-off ahead of the take-down, each failure answers what the
    // host asked of the life that cut-off ended: its first host call passes
    // the gate the Uninit closed (never one a destroy ended), and the
    // queue's own cut-off lets it by on this thread alone.
    if (past_the_cut_off) t_telling_past_the_cut_off = this;
    const auto told = gsl::finally([] { t_telling_past_the_cut_off = nullptr; });
    for (std::unique_ptr<Task>& notice : left) {
      std::optional<HostGate::ForTheNextLife> pass;
      if (past_the_cut_off) pass.emplace(*host_calls_);
      runAtOnce(notice->GetContext(), notice);
    }
  }
  host_cut_off_ = true;
  FailAwaitedTasks();
}

bool Manager::cutOffHere() const { return host_cut_off_ && t_telling_past_the_cut_off != this; }

void Manager::runQueuedTask(std::unique_ptr<Task>& task) {
  std::shared_ptr<Context> const task_ctx = task->GetContext();
  const MailAppSlots::ThreadBinding told_to = mail_slots_->BindThisThread(task->SlotHolder());
  try {
    std::vector<std::unique_ptr<Task>> follow_ups = runTask(task_ctx, *task);
    task->AfterRun();
    for (auto& follow_up : follow_ups) {
      follow_up->BindToSlotHolder(task->SlotHolder());
      PushTask(task_ctx, std::move(follow_up));
    }
    if (task->DelayDeallocate()) {
      delayed_tasks_.emplace_back(std::move(task), std::chrono::steady_clock::now());
    }
  } catch (TakeDown const&) {
    // Its meeting was left while it ran: the leave's own doing, no failure.
  } catch (InternalError const& e) {
    reportErr(task_ctx, e.ToErrorDesc());
  } catch (std::exception const& e) {
    reportErr(task_ctx, ErrorDesc(1, e.what()));
  }
  task.reset();
}

bool Manager::doExecuteQueue(std::shared_ptr<Context> const& ctx, bool flush) {
  if (leftForTheHostsThread()) return false;
  if (!isMainThread(ctx)) {
    throwNotMainThread("doExecuteQueue", __LINE__);
  }
  bool ran = false;
  while (!queue_.empty()) {
    std::unique_ptr<Task> task;
    if (!queue_.try_pop(task)) {
      continue;
    }
    ran = runOrSkip(task, flush, ctx) || ran;
  }
  clearDelayedTasks();
  return ran;
}

bool Manager::ClaimJxmailApp(const void* owner, jxmail::IJxmailApp* app,
                             std::shared_ptr<HostGate> gate) {
  return mail_slots_->jxmail.Claim(owner, app, std::move(gate));
}

void Manager::ReleaseJxmailApp(const void* owner) {
  if (const std::optional<SlotHolding> ended = mail_slots_->jxmail.Release(owner)) {
    forgetNoticesOf(MailSlot::kJxmail, *ended);
  }
}

bool Manager::ClaimVoicemailApp(const void* owner, voicemail::IVoicemailApp* app,
                                std::shared_ptr<HostGate> gate) {
  return mail_slots_->voicemail.Claim(owner, app, std::move(gate));
}

void Manager::ReleaseVoicemailApp(const void* owner) {
  if (const std::optional<SlotHolding> ended = mail_slots_->voicemail.Release(owner)) {
    forgetNoticesOf(MailSlot::kVoicemail, *ended);
  }
}

void Manager::forgetNoticesOf(MailSlot slot, SlotHolding ended) {
  std::vector<std::unique_ptr<Task>> gone;
  {
    // One kept from now on finds the slot let go, and reaches no one.
    const std::lock_guard<std::mutex> lock(shutdown_mutex_);
    const auto of_the_owner = [this, slot, ended](std::unique_ptr<Task> const& kept) {
      return kept->SlotHolder() == ended && mailSlotOf(kept->GetContext()) == slot;
    };
    const auto first_gone = std::stable_partition(
        notices_left_.begin(), notices_left_.end(),
        [&of_the_owner](std::unique_ptr<Task> const& kept) { return !of_the_owner(kept); });
    std::move(first_gone, notices_left_.end(), std::back_inserter(gone));
    notices_left_.erase(first_gone, notices_left_.end());
  }
  // Destroyed outside the lock, as the queue's are.
}

bool Manager::FlushTasksOf(std::shared_ptr<Context> const& ctx,
                           Context::SourceApplication src_app) {
  const auto of_the_object = [src_app](Task const& task) {
    return task.GetContext() && task.GetContext()->GetSrcApp() == src_app;
  };
  if (leftForTheHostsThread()) {
    // A take-down carried out on one of the library's threads (the
    // reaper's): the object's tasks reach the host not there, and once the
    // object has let go of its app they would reach the next object's. They
    // go with it, unrun, but for the failure of a notice among them, kept
    // for the cut-off on the host's thread.
    dropUnrun(queue_.take_if(of_the_object));
    return false;
  }
  if (!isMainThread(ctx)) {
    throwNotMainThread("FlushTasksOf", __LINE__);
  }
  bool ran = false;
  for (;;) {
    // Follow-ups of a flushed task are its object's too: they are taken on
    // the next round.
    auto own = queue_.take_if(of_the_object);
    if (own.empty()) break;
    for (std::unique_ptr<Task>& task : own) ran = runOrSkip(task, true, ctx) || ran;
  }
  clearDelayedTasks();
  return ran;
}

bool Manager::runOrSkip(std::unique_ptr<Task>& task, bool flush,
                        std::shared_ptr<Context> const& ctx) {
  // A task dropped here unrun, or by its own run (a record's write that the
  // queue, shut down, refuses to set aside), drops what waits behind it: a
  // notice behind a deletion among them fails to the host from here.
  const std::optional<SlotHolding> holder = task->SlotHolder();
  UnrunDeletionNotices notices;
  const bool ran = runOrDrop(task, flush, ctx);
  tellUnrun(ctx, notices.Take(), holder);
  return ran;
}

bool Manager::runOrDrop(std::unique_ptr<Task>& task, bool flush,
                        std::shared_ptr<Context> const& ctx) {
  // Each of the task's host calls passes the gate on its own: one that
  // finds it closed ends the task.
  // One whose object let go of its app's slot reaches no one: run, it
  // would tell the next holder another's results.
  if (host_cut_off_ || !heldByItsHolder(*task)) {
    UnrunDeletionNotices::Drop(task);
    return false;
  }
  if (flush && !task->IsFlushable()) {
    try {
      if (const HostCall<IAppCommon> app_common = callAppCommon(ctx)) {
        app_common->OnJexobaseLog("flushing queue, skipping non-flushable task: " + task->GetType(),
                                  LogLevel_Info);
      }
    } catch (std::exception const&) {
      // The host is cut off: the task is dropped without a word.
    }
    UnrunDeletionNotices::Drop(task);
    return false;
  }
  runQueuedTask(task);
  return true;
}

void Manager::clearDelayedTasks() {
  while (!delayed_tasks_.empty() && delayed_tasks_.front().Expired(hold_time_)) {
    delayed_tasks_.pop_front();
  }
}

void Manager::logOwn(std::string const& line) const {
  try {
    if (const HostCall<IAppCommon> log = callFixed(log_app_)) {
      log->OnJexobaseLog(line, LogLevel_Error);
    }
  } catch (...) {
    // Cut off: the host hears nothing more of this queue.
  }
}

void Manager::reportErr(std::shared_ptr<Context> const& ctx, ErrorDesc const& desc) const {
  if (cutOffHere()) return;
  try {
    // Two host calls, each with a pass of its own: the log line is not made
    // once the error's callback saw the gate closed.
    if (const HostCall<IAppCommon> app_common = callAppCommon(ctx)) {
      app_common->OnJexobaseError(desc);
    } else {
      return;
    }
    if (const HostCall<IAppCommon> app_common = callAppCommon(ctx)) {
      app_common->OnJexobaseLog(desc.printf(), LogLevel_Error);
    }
  } catch (...) {
    // Reporting must never fail the queue run; a host that throws here has
    // already been told as much as it can take.
  }
}

void Manager::ShutdownMeeting(MeetingDesc const& meeting_desc,
                              MeetingParticipant const& participant, MeetingOwner owner) {
  shutdown_meetings_.ShutdownMeeting(meeting_desc, participant, owner);
}

bool Manager::ReleaseMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                             MeetingOwner owner) {
  return awaitMeetingCallsElsewhere(
      shutdown_meetings_.ReleaseMeeting(meeting_desc, participant, owner));
}

bool Manager::ReleaseMeetingApp(MeetingOwner owner) {
  return awaitMeetingCallsElsewhere(shutdown_meetings_.ReleaseApp(owner));
}

bool Manager::awaitMeetingCallsElsewhere(ShutdownMeetings::EndedLives const& ended) {
  std::optional<TakeDownBudget> budget;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    budget = take_down_;
  }
  // A meeting's close waited for during the owner's take-down spends the
  // take-down's one budget, not a bound of its own beside it.
  return ShutdownMeetings::AwaitCallsElsewhere(ended, budget ? &*budget : nullptr);
}

void Manager::JoinMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                          MeetingOwner owner) {
  shutdown_meetings_.JoinMeeting(meeting_desc, participant, owner);
}

bool Manager::EndMeeting(MeetingDesc const& meeting_desc, MeetingParticipant const& participant,
                         MeetingOwner owner) {
  std::deque<std::unique_ptr<Task>> dropped;
  ShutdownMeetings::EndedLives ended;
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    ended = shutdown_meetings_.EndMeeting(meeting_desc, participant, owner);
    // A task keeps the life it was queued in, so the tasks dropped are those
    // of the life ended, whatever join of the instance came in between: a
    // newer meeting's stay, an older one's own go with it.
    dropped = queue_.take_if([&](Task const& task) {
      auto const* meeting_task = dynamic_cast<MeetingTask const*>(&task);
      if (meeting_task == nullptr) return false;
      if (std::any_of(ended.begin(), ended.end(), [&](ShutdownMeetings::LifeGate const& life) {
            return meeting_task->IsOfLife(life);
          })) {
        return true;
      }
      return owner.IsWholeInstance() && meeting_task->GetMeetingDesc() == meeting_desc &&
             meeting_task->GetMeetingParticipant() == participant;
    });
  }
  // Outside the lock: a call waited for may push a task.
  const bool none_left = awaitMeetingCallsElsewhere(ended);
  shutdown_meetings_.Awaited(ended);
  dropUnrun(std::move(dropped));
  return none_left;
}

}  // namespace jexobase
