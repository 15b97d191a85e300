#include "support/call_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/host_gate.h"
#include "core/host_wait_check.h"
#include "core/library_thread.h"
#include "core/public_call.h"
#include "support/freed_secret_watch.h"

namespace jexobase::testing {

void CheckNoLibraryMutexHeldForCallback(std::string_view callback) {
  if (HeldMutexCount() == 0) return;
  const std::string what =
      "host callback " + std::string(callback) + " made with a library mutex held";
  ReportHostWaitHazard(what.c_str());
}

namespace {

// A host call made under a pass is made under one taken for it alone: one
// that shares another call's pass could begin after the gate was closed.
// (Parts a test wires to a fake host straight make their calls without a
// gate, and so without any pass, outside every public call; a gated host
// app's call from inside one needs a pass.)
void checkOwnPass(std::string_view op, bool pass_required) {
  switch (HostGate::ClaimPassForHostCall()) {
    case HostGate::CallPass::kOwn:
      return;
    case HostGate::CallPass::kShared:
      ADD_FAILURE() << op << " reached the host under another host call's pass";
      return;
    case HostGate::CallPass::kNone:
      if (pass_required && PublicCall::Inside()) {
        ADD_FAILURE() << op << " reached the host from inside a public call under no gate pass";
      }
      return;
  }
}

thread_local int t_host_own_calls = 0;

}  // namespace

HostOwnCall::HostOwnCall() { ++t_host_own_calls; }

HostOwnCall::~HostOwnCall() { --t_host_own_calls; }

bool HostOwnCall::Inside() { return t_host_own_calls > 0; }

void CallLog::Add(RecordedCall call) {
  if (recorder_ != Recorder::kLibraryPart && !HostOwnCall::Inside()) {
    CheckNoLibraryMutexHeldForCallback(call.op);
    // Only a web request is the host's to hear on one of the library's
    // threads: every other callback comes on a thread of its own.
    if (LibraryThread::Current() && call.op != "WebServiceRequest") {
      ADD_FAILURE() << call.op << " reached the host on one of the library's threads";
    }
    checkOwnPass(call.op, recorder_ == Recorder::kGatedHostApp);
  }
  record(std::move(call));
}

void CallLog::AddOfTheSameCall(RecordedCall call) { record(std::move(call)); }

void CallLog::record(RecordedCall call) {
  std::function<void()> reenter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (public_call_thread_ == std::this_thread::get_id() && !PublicCall::Inside()) {
      ADD_FAILURE() << call.op << " reached the host outside every public call";
    }
    const bool reenter_here = reenter_on_library_thread_
                                  ? LibraryThread::Current()
                                  : std::this_thread::get_id() == reenter_thread_;
    if (reenter_ && call.op == reenter_op_ && reenter_here) {
      reenter.swap(reenter_);
      reentered_ = true;
    }
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
  // Without the lock: the call may make the library call back again.
  if (reenter) reenter();
}

void CallLog::ReenterAt(std::string op, std::function<void()> call) {
  arm(std::move(op), std::move(call), false);
}

void CallLog::ReenterOnALibraryThreadAt(std::string op, std::function<void()> call) {
  arm(std::move(op), std::move(call), true);
}

void CallLog::arm(std::string op, std::function<void()> call, bool on_a_library_thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  reenter_op_ = std::move(op);
  reenter_thread_ = std::this_thread::get_id();
  reenter_on_library_thread_ = on_a_library_thread;
  reenter_ = std::move(call);
  reentered_ = false;
}

void CallLog::RequirePublicCall(bool required) {
  std::lock_guard<std::mutex> lock(mutex_);
  public_call_thread_.reset();
  if (required) public_call_thread_ = std::this_thread::get_id();
}

bool CallLog::Reentered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reentered_;
}

std::vector<RecordedCall> CallLog::All() const {
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<RecordedCall> CallLog::Calls(std::string_view op) const {
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedCall> matching;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
               [&](RecordedCall const& c) { return c.op == op; });
  return matching;
}

std::size_t CallLog::Count(std::string_view op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                [&](RecordedCall const& c) { return c.op == op; }));
}

std::optional<RecordedCall> CallLog::Last(std::string_view op) const {
  const testing_util::HostSide host;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->op == op) return *it;
  }
  return std::nullopt;
}

std::vector<std::string> CallLog::Ops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ops;
  ops.reserve(calls_.size());
  for (auto const& c : calls_) ops.push_back(c.op);
  return ops;
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

bool CallLog::WaitFor(std::string_view op, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](auto& c) { return c.op == op; })) >= n;
  });
}

}  // namespace jexobase::testing
