#include "devicekeys/unconfirmed_device_posts.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <gsl/util>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "core/labeling_logger.h"
#include "core/outside_wait.h"
#include "core/scoped_cancel_waiter.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/device_key_and_id.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "runtime/manager.h"
#include "runtime/secret_store_get_task.h"
#include "runtime/secret_store_tasks.h"
#include "runtime/task.h"
#include "runtime/wrapping_task.h"

namespace jexobase {

namespace {

constexpr auto kHeldUnderAnotherKWK = static_cast<InternalErrorExtendedCode>(191);
constexpr auto kClearedWhilePosted = static_cast<InternalErrorExtendedCode>(192);
constexpr auto kClearedWhileUnconfirmed = static_cast<InternalErrorExtendedCode>(196);
// Not 193, which tells the host that a sign-out came during the load
// (RefuseInstallAfterClear): a wait that ran out is mended by a retry.
constexpr auto kEarlierTaskNotRun = static_cast<InternalErrorExtendedCode>(194);
constexpr auto kClearedPostNotRevoked = static_cast<InternalErrorExtendedCode>(200);

// Whether the server's answer names the KWK posted, any KWK for a post
// whose record's first KWK is not known here. A KWK is secret: the
// comparison takes the same time wherever the two differ.
bool HoldsPosted(const UnconfirmedDevicePosts::HeldKWK& held, const SecretKeySeedBase& posted,
                 bool any_kwk) {
  return held && (any_kwk || held->Seed() == posted.Seed());
}

// Revokes (`revoke`) the device of a post a clear came during, which the
// key server may hold: a revocation that fails is the caller's failure,
// never counted as done.
void revokeClearedDevice(const std::shared_ptr<Context>& ctx, const LabelingLogger& logger,
                         const std::function<void()>& revoke) {
  try {
    revoke();
  } catch (...) {
    const std::string why =
        ExceptionToErrorDesc("revoking the device key cleared while it was posted",
                             std::current_exception())
            .printf();
    logger.Log(ctx, nullptr, __func__, __LINE__, why, LogLevel_Default);
    throw ClientException(1,
                          "the device key was cleared while it was posted, and the key server "
                          "may still hold it: its revocation failed: " +
                              why,
                          kClearedPostNotRevoked);
  }
  logger.Log(ctx, nullptr, __func__, __LINE__,
             "the device key cleared while it was posted is revoked at the key server",
             LogLevel_Default);
}

enum class PostState { kUnderWay, kUnknown, kRefused, kConfirmed };

struct RecordPost {
  RecordDigest record;
  PostState state;
  // The KWK posted; none for a record confirmed as read.
  std::optional<SecretKeySeedBase> kwk;
  // The record was first posted by a poster of another process, with a KWK
  // not known here: any KWK the server holds for its device shows that one
  // of the posts landed.
  bool any_kwk = false;
};

class NameTask;
struct NameTaskState;

struct NamePosts {
  // Held by the post under way, and by a worker while it queues another
  // task of the name.
  WorkerOnlyMutex turn;
  std::optional<RecordPost> latest;
  // The process's count of changes when `latest` last changed, none for
  // an entry that never had one: an answer asked for the record a load
  // read holds only while nothing changed since the read. An entry given
  // back kept nothing, as one made anew.
  std::uint64_t changed = 0;
  // The name's tasks (its record's writes and deletions) queued and
  // neither run nor dropped yet, and the latest of them. A refused record's
  // deletion reads the record, then deletes it, and the host may run a
  // queue on several threads at once: no two of them run at once.
  std::size_t tasks = 0;
  NameTaskState* last = nullptr;
  // The calls and queued tasks that use the entry outside the lock.
  std::size_t holders = 0;
};

}  // namespace

// Every poster, of every context and host object of the process, reads
// the same store. A name stays while anything is kept of its posts or a
// call or queued task uses it (its turn may be waited on without the lock):
// as many as the users and options whose records are known here.
struct ProcessDevicePosts::Names {
  std::mutex mutex;
  std::map<std::string, NamePosts> names;
  // Changes of any name's posts: no two changes share a count.
  std::uint64_t changes = 0;
  // Told when a name's task ran or was dropped.
  std::condition_variable ran;
  // The host thread a name's task is running on; none (the default id)
  // while none runs. Tasks of different
  // names share records too (a guest's write and unlisting read the
  // guests' list, change it and write it back; its trim deletes other
  // guests' records), and the host may run its objects' queues on several
  // threads at once: no two tasks of any names run at once. One that comes
  // to run while another runs is held back, never waited for on the host's
  // thread, and goes back to the front of its queue once that one ran.
  std::thread::id running_on;
  // The tasks held back, in the order they came, each set aside on its
  // queue (Manager::SetAside): they stay tasks of their queues, which a
  // shutdown flushes and a cut-off drops, and each leaves this list when it
  // is dropped. Each is handed back through its queue's way back, as the
  // host may destroy that queue meanwhile (its tasks set aside go with it).
  struct HeldBack {
    // Its queue's way back, one per queue: it also tells the queue.
    std::shared_ptr<Manager::HandBack> way_back;
    std::uint64_t id;
  };
  std::vector<HeldBack> held_back;
};

ProcessDevicePosts& ProcessDevicePosts::OfThisProcess() {
  static ProcessDevicePosts process;
  return process;
}

std::size_t ProcessDevicePosts::NamesKept() const {
  const std::lock_guard<std::mutex> lock(names_->mutex);
  return names_->names.size();
}

namespace {

// Gives the name back once nothing is kept of its posts and nothing uses
// it: what a user signed out of leaves no entry.
void forgetIfUnusedLocked(ProcessDevicePosts::Names& process,
                          std::map<std::string, NamePosts>::iterator found) {
  const NamePosts& posts = found->second;
  if (!posts.latest && posts.tasks == 0 && posts.holders == 0) process.names.erase(found);
}

void changedLocked(ProcessDevicePosts::Names& process, NamePosts& posts) {
  posts.changed = ++process.changes;
}

// The entry of a name, kept while it is held.
class HeldName {
 public:
  HeldName(ProcessDevicePosts::Names& process, const std::string& name) : process_(process) {
    const std::lock_guard<std::mutex> lock(process_.mutex);
    found_ = process_.names.try_emplace(name).first;
    ++found_->second.holders;
  }
  ~HeldName() {
    const std::lock_guard<std::mutex> lock(process_.mutex);
    --found_->second.holders;
    forgetIfUnusedLocked(process_, found_);
  }
  HeldName(const HeldName&) = delete;
  HeldName& operator=(const HeldName&) = delete;

  NamePosts& posts() const { return found_->second; }

 private:
  ProcessDevicePosts::Names& process_;
  std::map<std::string, NamePosts>::iterator found_;
};

// Whether the name's tasks queued on other objects' queues ran within the
// time a worker waits for the host's queue; false too when `ctx` was
// cancelled first.
bool othersRanLocked(const std::shared_ptr<Context>& ctx, ProcessDevicePosts::Names& process,
                     const NamePosts& of_name, IClock& clock, std::unique_lock<std::mutex>& lock) {
  const auto ran = [&] { return of_name.tasks == 0; };
  if (ran()) return true;
  lock.unlock();
  {
    // The hosts' queues run them: the thread waits for the host.
    const OutsideWait outside(OutsideWait::Unnamed::kTheHost);
    lock.lock();
    const ScopedCancelWaiter cancel_wakes(ctx, &process.ran, &process.mutex);
    clock.cond_wait_for(&process.ran, lock, Manager::kTaskHandledTimeout,
                        [&] { return ran() || ctx->IsCanceled(); });
    lock.unlock();
  }
  lock.lock();
  return ran() && !ctx->IsCanceled();
}

// The caller's wait for the name's tasks ended before they ran: at its
// cancel, or with nothing queued or read.
[[noreturn]] void throwEarlierTaskNotRun(Context& ctx) {
  ctx.ThrowOnCanceled();
  throw ClientException(1, "an earlier write or deletion of the device key has not run yet",
                        kEarlierTaskNotRun);
}

// What a task of a record name is and holds, which goes with it when it
// is held back.
struct NameTaskState {
  NameTaskState(std::unique_ptr<Task> task, ProcessDevicePosts::Names& process,
                const std::string& name, Manager& manager)
      : task(std::move(task)),
        process(process),
        held(process, name),
        of_name(held.posts()),
        manager(manager) {}

  const std::unique_ptr<Task> task;
  ProcessDevicePosts::Names& process;
  const HeldName held;
  NamePosts& of_name;
  Manager& manager;
  bool counted = false;
  // Its id on `manager` while it is held back.
  std::uint64_t aside = 0;
  // Admitted behind this one.
  std::unique_ptr<NameTask> next;
};

// A task of a record name, pending for the name from its admission until
// it ran or was dropped unrun. One admitted while the latest of the name
// is still pending on the same queue waits behind it, which queues it once
// it ran and drops it when dropped itself: the two never run at once,
// however many host threads run the queue. One that comes to run while a
// task of any name runs is held back until that one ran (Names::running_on).
class NameTask : public WrappingTask {
 public:
  NameTask(std::unique_ptr<Task> task, ProcessDevicePosts::Names& process, const std::string& name,
           Manager& manager)
      : state_(std::make_unique<NameTaskState>(std::move(task), process, name, manager)) {}
  ~NameTask() override { release(false); }
  NameTask(const NameTask&) = delete;
  NameTask& operator=(const NameTask&) = delete;

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    ProcessDevicePosts::Names& process = state_->process;
    // One its queue refuses to keep goes as the queue's dropped ones do,
    // outside the lock, which its release takes.
    std::unique_ptr<Task> refused;
    {
      const std::lock_guard<std::mutex> lock(process.mutex);
      if (process.running_on != std::thread::id()) {
        std::unique_ptr<NameTask> again = heldBack();
        NameTaskState& state = *again->state_;
        std::unique_ptr<Task> task = std::move(again);
        state.aside = state.manager.SetAside(task, process.running_on);
        if (state.aside == 0) {
          refused = std::move(task);
        } else {
          process.held_back.push_back({state.manager.HandBackWay(), state.aside});
        }
        return {};
      }
      process.running_on = std::this_thread::get_id();
    }
    const auto ran = gsl::finally([this, &process] {
      ranAlone(process);
      release(true);
    });
    return runWrapped(input);
  }
  std::string GetType() const override {
    return state_ ? state_->task->GetType() : "HeldBackNameTask";
  }

  NamePosts& of_name() const { return state_->of_name; }

  // Admits `task` among its name's tasks, with the process's lock held:
  // behind the latest one of its queue still pending, unless the caller
  // waits for it to run (`awaited`); else once the name's tasks of other
  // queues ran, waited for on `clock` when one is given, throwing when
  // they have not run (`task` is then dropped, never counted). The task
  // the caller queues, none when it waits behind another.
  static std::unique_ptr<NameTask> AdmitLocked(std::unique_ptr<NameTask> task,
                                               const std::shared_ptr<Context>& ctx, bool awaited,
                                               IClock* clock, std::unique_lock<std::mutex>& lock) {
    NameTaskState& state = *task->state_;
    NameTaskState* const latest = state.of_name.last;
    if (!awaited && latest != nullptr && &latest->manager == &state.manager) {
      task->SetContext(ctx);
      countLocked(state);
      latest->next = std::move(task);
      return nullptr;
    }
    if (clock != nullptr && !othersRanLocked(ctx, state.process, state.of_name, *clock, lock)) {
      lock.unlock();
      throwEarlierTaskNotRun(*ctx);
    }
    countLocked(state);
    return task;
  }

 private:
  Task* wrapped() const override { return state_ ? state_->task.get() : nullptr; }
  static void countLocked(NameTaskState& state) {
    ++state.of_name.tasks;
    state.of_name.last = &state;
    state.counted = true;
  }
  // The task, its turn and what waits for it, moved to one queued again.
  std::unique_ptr<NameTask> heldBack() {
    std::unique_ptr<NameTask> again(new NameTask(std::move(state_)));
    again->SetContext(GetContext());
    again->BindToSlotHolder(SlotHolder());
    again->on_handled_ = std::move(on_handled_);
    again->handled_signal_ = std::move(handled_signal_);
    return again;
  }
  explicit NameTask(std::unique_ptr<NameTaskState> state) : state_(std::move(state)) {}
  // The tasks held back meanwhile go back to the front of their queues, in
  // the order they came; under the lock, so that none is dropped meanwhile
  // (each leaves the list under it).
  static void ranAlone(ProcessDevicePosts::Names& process) {
    // Ended outside the lock, which their release and their run take: the
    // queue takes them back no more, and each goes as its queue's end says
    // (flushed here once nothing runs that queue any more, else dropped).
    std::vector<ProcessDevicePosts::Names::HeldBack> handed_back;
    {
      const std::lock_guard<std::mutex> lock(process.mutex);
      process.running_on = std::thread::id();
      std::vector<ProcessDevicePosts::Names::HeldBack> held_back;
      held_back.swap(process.held_back);
      for (auto held = held_back.rbegin(); held != held_back.rend(); ++held) {
        if (held->way_back->TakeBack(held->id)) handed_back.push_back(*held);
      }
    }
    // In the order they came, as they went back to their queues.
    for (auto back = handed_back.rbegin(); back != handed_back.rend(); ++back) {
      back->way_back->EndTakenBack(back->id);
    }
  }
  // Once it ran, the task that waited behind it is queued.
  void release(bool ran) {
    if (!state_) return;
    NameTaskState& state = *state_;
    std::unique_ptr<NameTask> next;
    {
      const std::lock_guard<std::mutex> lock(state.process.mutex);
      std::vector<ProcessDevicePosts::Names::HeldBack>& held_back = state.process.held_back;
      held_back.erase(std::remove_if(held_back.begin(), held_back.end(),
                                     [&state](const auto& held) {
                                       return held.way_back == state.manager.HandBackWay() &&
                                              held.id == state.aside;
                                     }),
                      held_back.end());
      if (!state.counted) return;
      state.counted = false;
      --state.of_name.tasks;
      if (state.of_name.last == &state) state.of_name.last = nullptr;
      next = std::move(state.next);
    }
    state.process.ran.notify_all();
    if (!next || !ran) return;
    try {
      const std::shared_ptr<Context> next_ctx = next->GetContext();
      state.manager.PushLetGo(next_ctx, std::move(next));
    } catch (const std::exception&) {
      // The queue refuses work now (shut down, its meeting left): the
      // task goes as the queued ones do.
    }
  }

  std::unique_ptr<NameTaskState> state_;
};

// A post under way of one record: its turn held, until it ends with an
// outcome; one that ends otherwise counts as unknown.
class UnderWay {
 public:
  // A post again of a record whose KWK is not known here stays so. With a
  // `write`, the post writes its record: the write is admitted among the
  // name's tasks (waiting on `clock`) before the post counts as under way,
  // and the call throws, holding nothing, when it cannot be; the caller
  // queues what is left of it.
  UnderWay(const std::shared_ptr<Context>& ctx, ProcessDevicePosts::Names& process,
           const std::string& name, const RecordDigest& record, const SecretKeySeedBase& kwk,
           bool any_kwk, std::unique_ptr<NameTask>& write, IClock& clock)
      : ctx_(ctx),
        process_(process),
        held_(process, name),
        of_name_(held_.posts()),
        record_(record) {
    of_name_.turn.LockUnlessCanceled(*ctx);
    std::unique_lock<std::mutex> lock(process_.mutex);
    try {
      if (write) write = NameTask::AdmitLocked(std::move(write), ctx, false, &clock, lock);
    } catch (...) {
      of_name_.turn.unlock();
      throw;
    }
    std::optional<RecordPost>& latest = of_name_.latest;
    any_kwk_ = any_kwk || (latest && latest->record == record && latest->any_kwk);
    latest = RecordPost{record, PostState::kUnderWay, kwk, any_kwk_};
    changedLocked(process_, of_name_);
  }
  ~UnderWay() {
    if (!ended_) End(PostState::kUnknown);
  }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;

  // Keeps the outcome unless a clear took the post meanwhile, and gives
  // the turn back; `deletion`, the refused record's, is admitted among the
  // name's tasks first (behind the record's write while that is pending),
  // and the caller queues what is left of it.
  void End(PostState outcome, std::unique_ptr<NameTask>* deletion = nullptr) {
    ended_ = true;
    {
      std::unique_lock<std::mutex> lock(process_.mutex);
      std::optional<RecordPost>& latest = of_name_.latest;
      if (latest && latest->record == record_ && latest->state == PostState::kUnderWay) {
        latest->state = outcome;
        changedLocked(process_, of_name_);
      }
      if (deletion != nullptr && *deletion) {
        *deletion = NameTask::AdmitLocked(std::move(*deletion), ctx_, false, nullptr, lock);
      }
    }
    of_name_.turn.unlock();
  }
  bool any_kwk() const { return any_kwk_; }

 private:
  const std::shared_ptr<Context>& ctx_;
  ProcessDevicePosts::Names& process_;
  const HeldName held_;
  NamePosts& of_name_;
  const RecordDigest record_;
  bool any_kwk_ = false;
  bool ended_ = false;
};

// Queues `task` on `manager` as Queue and QueueAndWait say.
void queueNameTask(ProcessDevicePosts::Names& process, const std::shared_ptr<Context>& ctx,
                   Manager& manager, const std::string& name, std::unique_ptr<Task> task,
                   IClock* clock, bool awaited) {
  auto admitted = std::make_unique<NameTask>(std::move(task), process, name, manager);
  {
    std::unique_lock<WorkerOnlyMutex> turn;
    if (clock != nullptr) {
      admitted->of_name().turn.LockUnlessCanceled(*ctx);
      turn = std::unique_lock<WorkerOnlyMutex>(admitted->of_name().turn, std::adopt_lock);
    }
    std::unique_lock<std::mutex> lock(process.mutex);
    admitted = NameTask::AdmitLocked(std::move(admitted), ctx, awaited, clock, lock);
  }
  if (!admitted) return;
  if (awaited) {
    manager.PushTaskAndWaitUntilHandled(*clock, ctx, std::move(admitted));
  } else {
    manager.PushTask(ctx, std::move(admitted));
  }
}

}  // namespace

void UnconfirmedDevicePosts::Post(const std::shared_ptr<Context>& ctx, Manager& manager,
                                  const LabelingLogger& logger, const std::string& name,
                                  const RecordDigest& record, std::unique_ptr<Task> write,
                                  bool ephemeral, const std::string& list,
                                  const SecretKeySeedBase& kwk, const std::function<void()>& post,
                                  const std::function<HeldKWK()>& held,
                                  const std::function<void()>& revoke, IClock& clock,
                                  bool any_kwk) {
  std::uint64_t clears = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A stored record posted again was found by Of, which named it here: a
    // clear since then took the record, and its device is not posted.
    if (!write && names_.count(name) == 0) RefuseInstallAfterClear();
    names_.insert(name);
    clears = clears_;
  }
  std::unique_ptr<NameTask> admitted;
  if (write) admitted = std::make_unique<NameTask>(std::move(write), process_, name, manager);
  UnderWay under_way(ctx, process_, name, record, kwk, any_kwk, admitted, clock);
  if (admitted) manager.PushTask(ctx, std::move(admitted));
  std::exception_ptr failure;
  try {
    post();
  } catch (const std::exception& e) {
    logger.Log(ctx, nullptr, __func__, __LINE__,
               std::string("failed to post device key: ") + e.what(), LogLevel_Default);
    failure = std::current_exception();
  }
  bool refused = failure && DeviceKeyPostRefused(failure);
  if (refused) {
    // A server may refuse a post it stored: a retry of one whose answer
    // was lost, refused as a repeat, or an error after it acted. Its own
    // word on the device decides: the KWK posted shows the post landed,
    // none that it did not; another KWK is no word on this post, and a
    // question that fails leaves the outcome unknown.
    try {
      const HeldKWK answer = held();
      if (HoldsPosted(answer, kwk, under_way.any_kwk())) {
        logger.Log(ctx, nullptr, __func__, __LINE__,
                   "the key server holds the device whose post it refused", LogLevel_Default);
        failure = nullptr;
      } else if (answer) {
        logger.Log(ctx, nullptr, __func__, __LINE__,
                   "the key server holds another key-wrapping key for the device whose post it "
                   "refused",
                   LogLevel_Default);
      }
      refused = !answer;
    } catch (const std::exception& question) {
      logger.Log(
          ctx, nullptr, __func__, __LINE__,
          std::string("cannot ask whether the key server holds the device: ") + question.what(),
          LogLevel_Default);
      refused = false;
    }
  }
  // A guest's key goes too: kept, the next call would hand out a device
  // the key server refused, as though the post had succeeded.
  std::unique_ptr<NameTask> deletion;
  if (refused) {
    deletion = std::make_unique<NameTask>(UnpostedDeviceKeyDeletion(name, ephemeral, list, record),
                                          process_, name, manager);
  }
  bool cleared = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A clear meanwhile took the record: nothing of it is left to settle
    // or to delete.
    cleared = clears_ != clears;
    // Known before the turn goes: no poster then serves the record, nor
    // writes the name before it is deleted.
    const PostState outcome = !failure  ? PostState::kConfirmed
                              : refused ? PostState::kRefused
                                        : PostState::kUnknown;
    under_way.End(outcome, cleared ? nullptr : &deletion);
  }
  if (cleared) {
    // Nobody here holds the key any more, nor a record to revoke it by
    // later: a device the server may hold is revoked while the key is.
    if (!refused) revokeClearedDevice(ctx, logger, revoke);
    if (failure) std::rethrow_exception(failure);
    // The device went out with the record: its caller serves nothing of it.
    throw ClientException(1, "the device key was cleared while it was posted", kClearedWhilePosted);
  }
  if (!failure) return;
  if (refused) {
    if (deletion) manager.PushTask(ctx, std::move(deletion));
    logger.Log(ctx, nullptr, __func__, __LINE__,
               "the key server holds no device for the refused post: its record goes",
               LogLevel_Default);
  }
  std::rethrow_exception(failure);
}

UnconfirmedDevicePosts::UnconfirmedDevicePosts(ProcessDevicePosts& process)
    : process_(*process.names_) {}

void UnconfirmedDevicePosts::Queue(const std::shared_ptr<Context>& ctx, Manager& manager,
                                   const std::string& name, std::unique_ptr<Task> task,
                                   IClock* clock) {
  queueNameTask(process_, ctx, manager, name, std::move(task), clock, false);
}

void UnconfirmedDevicePosts::QueueSignOutDeletion(const std::shared_ptr<Context>& ctx,
                                                  Manager& manager, const LabelingLogger& logger,
                                                  AwaitedDeletions& awaited,
                                                  const std::string& name,
                                                  std::unique_ptr<SecretStoreDeletion> deletion) {
  awaited.Add(*deletion);
  try {
    Queue(ctx, manager, name, std::move(deletion), nullptr);
  } catch (...) {
    logger.Log(ctx, nullptr, __func__, __LINE__,
               ExceptionToErrorDesc("sign-out deletion", std::current_exception()).printf(),
               LogLevel_Default);
  }
}

bool UnconfirmedDevicePosts::Read(const std::shared_ptr<Context>& ctx, Manager& manager,
                                  const std::string& name, IClock& clock,
                                  std::vector<uint8_t>& value) {
  {
    const HeldName held(process_, name);
    std::unique_lock<std::mutex> lock(process_.mutex);
    if (!ctx->IsMainThread() && !othersRanLocked(ctx, process_, held.posts(), clock, lock)) {
      lock.unlock();
      throwEarlierTaskNotRun(*ctx);
    }
  }
  return SecretStoreGetTask::RunSync(manager, clock, ctx, name, value);
}

void UnconfirmedDevicePosts::QueueAndWait(const std::shared_ptr<Context>& ctx, Manager& manager,
                                          const std::string& name, std::unique_ptr<Task> task,
                                          IClock& clock) {
  queueNameTask(process_, ctx, manager, name, std::move(task), &clock, true);
}

UnconfirmedDevicePosts::Standing UnconfirmedDevicePosts::Of(Context& ctx, const std::string& name,
                                                            const RecordDigest& record) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(name);
  }
  const HeldName held(process_, name);
  NamePosts& of_name = held.posts();
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(process_.mutex);
      const std::optional<RecordPost>& latest = of_name.latest;
      const std::uint64_t changes = of_name.changed;
      if (!latest || latest->record != record) return {false, false, std::nullopt, changes};
      if (latest->state == PostState::kRefused) return {true, false, std::nullopt, changes};
      if (latest->state == PostState::kUnknown) return {false, false, latest->kwk, changes};
      if (latest->state == PostState::kConfirmed) return {false, true, std::nullopt, changes};
    }
    // Another poster's post of this very record: its outcome decides.
    of_name.turn.LockUnlessCanceled(ctx);
    of_name.turn.unlock();
  }
}

bool UnconfirmedDevicePosts::Settle(const std::string& name, const RecordDigest& record,
                                    const HeldKWK& held) {
  const std::lock_guard<std::mutex> lock(process_.mutex);
  const auto found = process_.names.find(name);
  NamePosts* const of_name = found == process_.names.end() ? nullptr : &found->second;
  if (!of_name || !of_name->latest || of_name->latest->record != record ||
      of_name->latest->state != PostState::kUnknown) {
    throw ClientException(1, "the device key was cleared while its post was unconfirmed",
                          kClearedWhileUnconfirmed);
  }
  RecordPost& latest = *of_name->latest;
  if (HoldsPosted(held, *latest.kwk, latest.any_kwk)) {
    latest.state = PostState::kConfirmed;
    changedLocked(process_, *of_name);
    return true;
  }
  // Served, a device held under another KWK would not open its record
  // after a restart; replaced, one whose post did land would stand beside
  // a second. Kept, the next call asks again.
  if (held) {
    throw ClientException(1, "the key server holds another key-wrapping key for the device",
                          kHeldUnderAnotherKWK);
  }
  return false;
}

void UnconfirmedDevicePosts::Confirm(const std::string& name, const RecordDigest& record,
                                     const Standing& as_read) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(name);
  }
  const std::lock_guard<std::mutex> lock(process_.mutex);
  const auto found = process_.names.try_emplace(name).first;
  NamePosts& of_name = found->second;
  // A post begun, ended, settled or cleared since the read is a later word
  // on the name than the answer.
  if (of_name.changed == as_read.changes) {
    of_name.latest = RecordPost{record, PostState::kConfirmed, std::nullopt};
    changedLocked(process_, of_name);
  }
  forgetIfUnusedLocked(process_, found);
}

void UnconfirmedDevicePosts::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++clears_;
  const std::lock_guard<std::mutex> process_lock(process_.mutex);
  for (const std::string& name : names_) {
    const auto found = process_.names.find(name);
    if (found == process_.names.end()) continue;
    found->second.latest.reset();
    changedLocked(process_, found->second);
    forgetIfUnusedLocked(process_, found);
  }
  names_.clear();
}

ProcessDevicePosts::ProcessDevicePosts() : names_(std::make_unique<Names>()) {}

ProcessDevicePosts::~ProcessDevicePosts() = default;

std::size_t ProcessDevicePosts::TasksHeldBack() const {
  const std::lock_guard<std::mutex> lock(names_->mutex);
  return names_->held_back.size();
}

}  // namespace jexobase
