#include "runtime/secret_store_tasks.h"

#include <exception>
#include <utility>

#include "api/i_secret_store.h"
#include "core/check_report.h"
#include "core/client_exception.h"
#include "runtime/host_app_required.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
namespace {

ISecretStore& secretStore(TaskInput const& input, std::string const& task_type) {
  return hostAppRequired(input.secret_store, task_type, "secret store");
}

// The innermost UnrunDeletionNotices of the thread.
thread_local UnrunDeletionNotices* innermostNotices = nullptr;

// The values written are secrets the library owns until the task is gone.
void wipe(std::vector<uint8_t>& bytes) { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace

SecretStoreSetTask::SecretStoreSetTask(std::string const& key, std::vector<uint8_t> const& value)
    : key_(key), value_(value) {}

SecretStoreSetTask::~SecretStoreSetTask() { wipe(value_); }

std::vector<std::unique_ptr<Task>> SecretStoreSetTask::Run(TaskInput const& input) {
  log_task(GetType(), input, key_);
  secretStore(input, GetType()).Set(key_, value_);
  return {};
}

SecretStoreDeleteTask::SecretStoreDeleteTask(std::string const& key) : key_(key) {}

bool SecretStoreDeleteTask::deleteSecret(TaskInput const& input) {
  log_task(GetType(), input, key_);
  secretStore(input, GetType()).Delete(key_);
  return true;
}

SecretStoreDeletion::~SecretStoreDeletion() {
  // Unrun: the notice behind it, if any, fails.
  if (awaited_) UnrunDeletionNotices::keep(awaited_->settle(false));
}

std::vector<std::unique_ptr<Task>> SecretStoreDeletion::Run(TaskInput const& input) {
  const std::shared_ptr<AwaitedDeletions> awaited = std::move(awaited_);
  bool gone = false;
  std::exception_ptr failure;
  try {
    gone = deleteSecret(input);
  } catch (...) {
    if (!awaited) throw;
    failure = std::current_exception();
  }
  // Run in this run, on the host thread that ran the deletion, whichever
  // that is: a follow-up queued now would be refused once the queue is shut
  // down. A failing one throws: the host hears of the failure as the
  // notice's, and of the store's own when no notice waits.
  if (std::unique_ptr<Task> notice = awaited ? awaited->settle(gone) : nullptr) {
    notice->Run(input);
  }
  if (failure) std::rethrow_exception(failure);
  return {};
}

UnrunDeletionNotices::UnrunDeletionNotices() : outer_(innermostNotices) { innermostNotices = this; }

UnrunDeletionNotices::~UnrunDeletionNotices() { innermostNotices = outer_; }

void UnrunDeletionNotices::keep(std::unique_ptr<Task> notice) {
  if (!notice) return;
  if (innermostNotices != nullptr) {
    innermostNotices->kept_.push_back(std::move(notice));
    return;
  }
#ifdef JEXOBASE_UNRUN_NOTICE_CHECK
  ReportFailedCheck("a notice dropped unrun outside the queue's drop path goes unheard: " +
                    notice->GetType());
#endif
}

void UnrunDeletionNotices::Drop(std::unique_ptr<Task>& task) {
  if (task && task->FailsUnrun()) keep(std::move(task));
  task.reset();
}

void AwaitedDeletions::Add(SecretStoreDeletion& deletion) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
  deletion.awaited_ = shared_from_this();
}

std::unique_ptr<Task> AwaitedDeletions::Behind(std::unique_ptr<Task> notice) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (pending_ == 0 || outcome_ != Outcome::kGone) return notice;
  notice_ = std::move(notice);
  return nullptr;
}

void AwaitedDeletions::CheckGone(const std::string& notice) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  switch (outcome_) {
    case Outcome::kGone:
      return;
    case Outcome::kStored:
      throw ClientException(1, notice + " failed: a secret the host was to delete is still stored",
                            EXT_CODE_NONE);
    case Outcome::kUnknown:
      throw ClientException(1,
                            notice +
                                " did not finish: the host's store was still deleting a secret "
                                "when the library shut down, so it may or may not still be "
                                "stored; sign out again once the library is initialised",
                            EXT_CODE_NONE);
  }
}

bool AwaitedDeletions::FailStillRunning() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A run that has the notice tells the host what it found.
  if (handed_) return true;
  if (outcome_ == Outcome::kGone) outcome_ = Outcome::kUnknown;
  UnrunDeletionNotices::keep(std::move(notice_));
  return false;
}

std::unique_ptr<Task> AwaitedDeletions::settle(bool gone) {
  const std::lock_guard<std::mutex> lock(mutex_);
  --pending_;
  if (!gone) outcome_ = Outcome::kStored;
  if (pending_ != 0 && outcome_ == Outcome::kGone) return nullptr;
  handed_ = handed_ || notice_ != nullptr;
  return std::move(notice_);
}

}  // namespace jexobase
