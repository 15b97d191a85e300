#include "core/context.h"

#include <exception>
#include <thread>
#include <utility>

#include "core/base64.h"
#include "core/client_exception.h"
#include "core/context_canceled_exception.h"
#include "core/frame_object_check.h"
#include "core/held_reports.h"
#include "core/insecure_rand.h"
#include "core/internal_error.h"
#include "core/library_thread.h"

namespace jexobase {

// ---- Canceler ----

void Context::Canceler::Cancel() {
  std::vector<std::function<void()>> to_run;
  std::size_t waiters = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_ = true;
    waiters = cv_waiters_.size();
    to_run.reserve(callbacks_.size());
    for (auto& entry : callbacks_) {
      to_run.push_back(std::move(entry.second));
    }
    callbacks_.clear();
  }
  // Waiters added from here on test the flag, already set, before they block.
  for (std::size_t i = 0; i < waiters; ++i) {
    wakeWaiter(i);
  }
  // Outside the lock, so that a callback may use this Canceler.
  for (auto& fn : to_run) {
    try {
      fn();
    } catch (const std::exception&) {
      // One failing callback must not keep the others from running.
    }
  }
}

void Context::Canceler::wakeWaiter(std::size_t index) {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Waiter& waiter = cv_waiters_[index];
    if (waiter.cv == nullptr) {
      return;
    }
    // The waiter's mutex is only tried, never waited for, while this lock is
    // held: the waiter takes the two in the other order. Holding this lock
    // keeps the waiter registered, and so its mutex and condition variable
    // alive, for as long as they are used here.
    if (waiter.mutex->try_lock()) {
      waiter.cv->notify_all();
      waiter.mutex->unlock();
      return;
    }
    // The mutex is busy, typically because the waiter is between its test
    // and its block; let it block (or remove itself) and try again.
    lock.unlock();
    std::this_thread::yield();
  }
}

bool Context::Canceler::isCanceled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

std::size_t Context::Canceler::AddCancelCVWaiter(std::condition_variable* cv, std::mutex* mutex) {
  if (cv == nullptr || mutex == nullptr) {
    throw InternalError(1, "AddCancelCVWaiter: a waiter needs its condition variable and mutex",
                        EXT_CODE_NONE);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  cv_waiters_.push_back(Waiter{cv, mutex});
  return cv_waiters_.size() - 1;
}

void Context::Canceler::RemoveCancelCVWaiter(std::size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index this Canceler never handed out names no waiter; removal runs in
  // destructors, so it is ignored rather than reported.
  if (index < cv_waiters_.size()) {
    cv_waiters_[index] = Waiter{};
  }
}

void Context::Canceler::AddCancelCallback(const std::string& name, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callbacks_.count(name) != 0) {
    throw InternalError(1, "callback key already exists",
                        static_cast<InternalErrorExtendedCode>(52));
  }
  callbacks_.emplace(name, std::move(fn));
}

void Context::Canceler::RemoveCancelCallback(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.erase(name);
}

// ---- Context ----

Context::Context() : canceler_(std::make_shared<Canceler>()) {
  ResetLogTrace();
  NoteFrameObjectOf(*this, nullptr);
}

Context::~Context() { ForgetFrameObjectOf(*this); }

std::shared_ptr<Context> Context::newContext(int thread_kind, SourceApplication src_app) {
  auto ctx = std::make_shared<Context>();
  ctx->thread_kind_ = thread_kind;
  ctx->src_app_ = src_app;
  return ctx;
}

std::shared_ptr<Context> Context::NewMainThreadContext(SourceApplication src_app) {
  // Asked on one of the library's threads (a public call the host makes from
  // a web request's handler), it is a worker's: what it
  // hands the host is queued for the host's own thread, and what it asks of
  // the host is waited for, within its bound.
  return newContext(LibraryThread::Current() ? kWorkerThread : kMainThread, src_app);
}

std::shared_ptr<Context> Context::NewWorkerThreadContext(SourceApplication src_app) {
  return newContext(kWorkerThread, src_app);
}

std::shared_ptr<Context> Context::NewAnyThreadContext(SourceApplication src_app) {
  return newContext(kAnyThread, src_app);
}

std::shared_ptr<Context> Context::Clone() const {
  auto clone = std::make_shared<Context>();
  // Made for the run this thread holds this context's reports for, if any.
  std::shared_ptr<HeldReports> held = ReportHold();
  std::lock_guard<std::mutex> lock(mutex_);
  clone->thread_kind_ = thread_kind_;
  clone->log_trace_ = log_trace_;
  clone->src_app_ = src_app_;
  clone->flags_ = flags_;
  clone->device_key_ = device_key_;
  clone->key_source_ = key_source_;
  clone->held_reports_ = std::move(held);
  NoteFrameObjectOf(*clone, this);
  return clone;
}

std::shared_ptr<Context> Context::CloneToWorker() const {
  auto clone = Clone();
  clone->thread_kind_ = kWorkerThread;
  return clone;
}

Context::SourceApplication Context::GetSrcApp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return src_app_;
}

void Context::SetSrcApp(SourceApplication src_app) {
  std::lock_guard<std::mutex> lock(mutex_);
  src_app_ = src_app;
}

void Context::ResetLogTrace() {
  std::string bytes(4, '\0');
  for (char& b : bytes) {
    b = static_cast<char>(InsecureRand(255));
  }
  std::string trace = "JL" + base64::encode_url(bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  log_trace_ = std::move(trace);
}

std::string Context::LogTrace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_trace_;
}

void Context::WithLogTracePrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_trace_ = prefix + log_trace_;
}

void Context::Cancel() { canceler_->Cancel(); }

bool Context::IsCanceled() const { return canceler_->isCanceled(); }

void Context::ThrowOnCanceled() const {
  if (IsCanceled()) {
    throw ContextCanceledException();
  }
}

std::size_t Context::AddCancelCVWaiter(std::condition_variable* cv, std::mutex* mutex) {
  return canceler_->AddCancelCVWaiter(cv, mutex);
}

void Context::RemoveCancelCVWaiter(std::size_t index) { canceler_->RemoveCancelCVWaiter(index); }

void Context::AddCancelCallback(const std::string& name, std::function<void()> fn) {
  canceler_->AddCancelCallback(name, std::move(fn));
}

void Context::RemoveCancelCallback(const std::string& name) {
  canceler_->RemoveCancelCallback(name);
}

void Context::SetBoolValue(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_[key] = value;
}

std::optional<bool> Context::GetBoolValue(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = flags_.find(key);
  if (it == flags_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void Context::HoldReportsIn(std::shared_ptr<HeldReports> held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_reports_ = std::move(held);
}

std::shared_ptr<HeldReports> Context::ReportHold() const {
  if (std::shared_ptr<HeldReports> held = RunReportHold::OnThisThread(*this)) return held;
  std::lock_guard<std::mutex> lock(mutex_);
  return held_reports_;
}

std::string to_string(const Context::SourceApplication& src_app) {
  switch (src_app) {
    case Context::NONE:
      return "NONE";
    case Context::JB_SERVICE:
      return "JB_SERVICE";
    case Context::JB_JXMAIL:
      return "JB_JXMAIL";
    case Context::JB_MEETING:
      return "JB_MEETING";
    case Context::JB_WEBINAR:
      return "JB_WEBINAR";
    case Context::JB_PHONE:
      return "JB_PHONE";
    case Context::JB_VOICEMAIL:
      return "JB_VOICEMAIL";
  }
  return "<unknown ctx src app type: " + std::to_string(static_cast<int>(src_app)) + ">";
}

}  // namespace jexobase
