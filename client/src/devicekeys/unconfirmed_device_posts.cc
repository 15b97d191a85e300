#include "devicekeys/unconfirmed_device_posts.h"

#include <condition_variable>
#include <exception>
#include <gsl/util>
#include <map>
#include <utility>
#include <vector>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/labeling_logger.h"
#include "core/outside_wait.h"
#include "core/scoped_cancel_waiter.h"
#include "core/worker_only_mutex.h"
#include "devicekeys/device_key_post.h"
#include "devicekeys/ephemeral_key_list_tasks.h"
#include "runtime/manager.h"
#include "runtime/task.h"

namespace jexobase {

namespace {

constexpr auto kHeldUnderAnotherKWK = static_cast<InternalErrorExtendedCode>(191);
constexpr auto kClearedWhilePosted = static_cast<InternalErrorExtendedCode>(192);
constexpr auto kDeletionNotRun = static_cast<InternalErrorExtendedCode>(193);

// Whether the server's answer names the KWK posted, any KWK for a post
// whose record's first KWK is not known here. A KWK is secret: the
// comparison takes the same time wherever the two differ.
bool HoldsPosted(const UnconfirmedDevicePosts::HeldKWK& held, const SecretKeySeedBase& posted,
                 bool any_kwk) {
  return held && (any_kwk || held->Seed() == posted.Seed());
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

struct NamePosts {
  // Held by the post under way.
  WorkerOnlyMutex turn;
  std::optional<RecordPost> latest;
  // The process's count of changes when `latest` last changed, none for
  // an entry that never had one: an answer asked for the record a load
  // read holds only while nothing changed since the read. An entry given
  // back kept nothing, as one made anew.
  std::uint64_t changed = 0;
  // Refused records' deletions queued and neither run nor dropped yet. A
  // deletion reads the record, then deletes it; the host may run another
  // object's queue on a thread of its own meanwhile, so no write of the
  // name is queued while one is pending.
  std::size_t deletions = 0;
  // The calls and queued deletions that use the entry outside the lock.
  std::size_t holders = 0;
};

}  // namespace

// Every poster, of every context and host object of the process, reads
// the same store. A name stays while anything is kept of its posts or a
// call or deletion uses it (its turn may be waited on without the lock):
// as many as the users and options whose records are known here.
struct ProcessDevicePosts::Names {
  std::mutex mutex;
  std::map<std::string, NamePosts> names;
  // Changes of any name's posts: no two changes share a count.
  std::uint64_t changes = 0;
  // Told when a pending deletion ran or was dropped.
  std::condition_variable deleted;
};

ProcessDevicePosts::ProcessDevicePosts() : names_(std::make_unique<Names>()) {}

ProcessDevicePosts::~ProcessDevicePosts() = default;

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
  if (!posts.latest && posts.deletions == 0 && posts.holders == 0) process.names.erase(found);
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

// A refused record's deletion, pending for its name from the refusal until
// it ran or was dropped unrun.
class QueuedDeletion : public Task {
 public:
  QueuedDeletion(std::unique_ptr<Task> deletion, ProcessDevicePosts::Names& process,
                 const std::string& name)
      : deletion_(std::move(deletion)),
        process_(process),
        held_(process, name),
        of_name_(held_.posts()) {}
  ~QueuedDeletion() override { release(); }
  QueuedDeletion(const QueuedDeletion&) = delete;
  QueuedDeletion& operator=(const QueuedDeletion&) = delete;

  std::vector<std::unique_ptr<Task>> Run(TaskInput const& input) override {
    const auto ran = gsl::finally([this] { release(); });
    return deletion_->Run(input);
  }
  std::string GetType() const override { return deletion_->GetType(); }
  bool IsFlushable() const override { return deletion_->IsFlushable(); }
  bool CallsHostApp() const override { return deletion_->CallsHostApp(); }

  // Counts it as pending, with the process's lock held.
  void CountLocked() {
    ++of_name_.deletions;
    counted_ = true;
  }

 private:
  void release() {
    {
      const std::lock_guard<std::mutex> lock(process_.mutex);
      if (!counted_) return;
      counted_ = false;
      --of_name_.deletions;
    }
    process_.deleted.notify_all();
  }

  const std::unique_ptr<Task> deletion_;
  ProcessDevicePosts::Names& process_;
  const HeldName held_;
  NamePosts& of_name_;
  bool counted_ = false;
};

// A post under way of one record: its turn held, until it ends with an
// outcome; one that ends otherwise counts as unknown.
class UnderWay {
 public:
  // A post again of a record whose KWK is not known here stays so. With
  // `write_clock`, the post writes its record: it waits, on that clock, for
  // the name's pending deletions first, and throws, holding nothing, when
  // they have not run in time.
  UnderWay(const std::shared_ptr<Context>& ctx, ProcessDevicePosts::Names& process,
           const std::string& name, const RecordDigest& record, const SecretKeySeedBase& kwk,
           bool any_kwk, IClock* write_clock)
      : process_(process), held_(process, name), of_name_(held_.posts()), record_(record) {
    of_name_.turn.LockUnlessCanceled(*ctx);
    std::unique_lock<std::mutex> lock(process_.mutex);
    if (write_clock != nullptr && !deletionsRanLocked(ctx, *write_clock, lock)) {
      lock.unlock();
      of_name_.turn.unlock();
      ctx->ThrowOnCanceled();
      throw ClientException(1, "a refused device key's deletion has not run yet", kDeletionNotRun);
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
  // the turn back; `deletion`, the refused record's, is pending from then.
  void End(PostState outcome, QueuedDeletion* deletion = nullptr) {
    ended_ = true;
    {
      const std::lock_guard<std::mutex> lock(process_.mutex);
      std::optional<RecordPost>& latest = of_name_.latest;
      if (latest && latest->record == record_ && latest->state == PostState::kUnderWay) {
        latest->state = outcome;
        changedLocked(process_, of_name_);
      }
      if (deletion != nullptr) deletion->CountLocked();
    }
    of_name_.turn.unlock();
  }
  bool any_kwk() const { return any_kwk_; }

 private:
  // Whether the name's pending deletions ran within the time a worker
  // waits for the host's queue; false too when its context was cancelled
  // first.
  bool deletionsRanLocked(const std::shared_ptr<Context>& ctx, IClock& clock,
                          std::unique_lock<std::mutex>& lock) {
    const auto ran = [this] { return of_name_.deletions == 0; };
    if (ran()) return true;
    lock.unlock();
    {
      // The host's queue runs them: the thread waits for the host.
      const OutsideWait outside(OutsideWait::Unnamed::kTheHost);
      lock.lock();
      const ScopedCancelWaiter cancel_wakes(ctx, &process_.deleted, &process_.mutex);
      clock.cond_wait_for(&process_.deleted, lock, Manager::kTaskHandledTimeout,
                          [&] { return ran() || ctx->IsCanceled(); });
      lock.unlock();
    }
    lock.lock();
    return ran() && !ctx->IsCanceled();
  }

  ProcessDevicePosts::Names& process_;
  const HeldName held_;
  NamePosts& of_name_;
  const RecordDigest record_;
  bool any_kwk_ = false;
  bool ended_ = false;
};

}  // namespace

void UnconfirmedDevicePosts::Post(const std::shared_ptr<Context>& ctx, Manager& manager,
                                  const LabelingLogger& logger, const std::string& name,
                                  const RecordDigest& record, std::unique_ptr<Task> write,
                                  bool ephemeral, const std::string& list,
                                  const SecretKeySeedBase& kwk, const std::function<void()>& post,
                                  const std::function<HeldKWK()>& held, IClock& clock,
                                  bool any_kwk) {
  std::uint64_t clears = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A stored record posted again was found by Of, which named it here: a
    // clear since then took the record, and its device is not posted.
    if (!write && names_.count(name) == 0) {
      throw ClientException(1, "the device key was cleared while it was loaded",
                            kClearedWhilePosted);
    }
    names_.insert(name);
    clears = clears_;
  }
  UnderWay under_way(ctx, process_, name, record, kwk, any_kwk, write ? &clock : nullptr);
  if (write) manager.PushTask(ctx, std::move(write));
  try {
    post();
  } catch (const std::exception& e) {
    logger.Log(ctx, nullptr, __func__, __LINE__,
               std::string("failed to post device key: ") + e.what(), LogLevel_Default);
    const std::exception_ptr failure = std::current_exception();
    bool refused = DeviceKeyPostRefused(failure);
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
          under_way.End(PostState::kConfirmed);
          return;
        }
        if (answer) {
          logger.Log(ctx, nullptr, __func__, __LINE__,
                     "the key server holds another key-wrapping key for the device whose post it "
                     "refused",
                     LogLevel_Default);
          refused = false;
        }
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
    std::unique_ptr<QueuedDeletion> deletion;
    if (refused) {
      deletion = std::make_unique<QueuedDeletion>(
          UnpostedDeviceKeyDeletion(name, ephemeral, list, record), process_, name);
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // A clear meanwhile took the record: nothing of it is left to settle
      // or to delete.
      const bool cleared = clears_ != clears;
      // Known before the turn goes: no poster then serves the record, nor
      // writes the name before it is deleted.
      under_way.End(refused ? PostState::kRefused : PostState::kUnknown,
                    cleared ? nullptr : deletion.get());
      if (cleared) std::rethrow_exception(failure);
    }
    if (deletion) {
      manager.PushTask(ctx, std::move(deletion));
      logger.Log(ctx, nullptr, __func__, __LINE__,
                 "the key server holds no device for the refused post: its record goes",
                 LogLevel_Default);
    }
    std::rethrow_exception(failure);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  under_way.End(PostState::kConfirmed);
  // The device went out with the record: its caller serves nothing of it.
  if (clears_ != clears) {
    throw ClientException(1, "the device key was cleared while it was posted", kClearedWhilePosted);
  }
}

UnconfirmedDevicePosts::UnconfirmedDevicePosts(ProcessDevicePosts& process)
    : process_(*process.names_) {}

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
                          kClearedWhilePosted);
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

}  // namespace jexobase
