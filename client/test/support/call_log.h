#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "support/freed_secret_watch.h"
#include "support/patience.h"

namespace jexobase::testing {

// One call a fake host object received.
struct RecordedCall {
  std::string op;                  // the operation's name, e.g. "OnRevokeDevice"
  std::vector<std::string> ids;    // request, call or session ids, in parameter order
  std::optional<ErrorDesc> error;  // set when an answer carried an error
  std::any value;                  // the answer's result, or the call's other arguments

  template <typename T>
  T const& As() const {
    return std::any_cast<T const&>(value);
  }
};

// The calls a fake host object received, in order. Safe to use from several
// threads (the library calls WebServiceRequest on its own threads).
//
// It also plays a host that makes a public call from inside a callback:
// ReenterAt arms one call, which runs inside the next recorded call of `op`
// on the arming thread (the host's main thread), after it is recorded;
// ReenterOnALibraryThreadAt arms it for one on a library thread.
class CallLog {
 public:
  // Whose calls are recorded: a host app's callbacks must come with no
  // library mutex held (the host may call back in from any of them), and
  // none but a web request on one of the library's own threads. A gated
  // host app's, made from inside a public call, must also each come under
  // a gate pass of its own: an app the library reaches only through the
  // gate of the object that serves it (a meeting's), so that a call made
  // without one is one the object's destroy on another host thread neither
  // waits for nor turns away. (Outside every public call a test drives a
  // part wired to the app straight, with no gate.)
  enum class Recorder { kLibraryPart, kHostApp, kGatedHostApp };

  explicit CallLog(Recorder recorder = Recorder::kLibraryPart) : recorder_(recorder) {}
  ~CallLog() { host_side_.Enter(); }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  void Add(RecordedCall call);
  // A further record of the host call this thread recorded last (a fake
  // that names one call twice, as asked and as done): it is checked as no
  // call of its own.
  void AddOfTheSameCall(RecordedCall call);

  // Runs `call` once, from inside the next call of `op` that arrives on this
  // thread; replaces a call still armed.
  void ReenterAt(std::string op, std::function<void()> call);
  // The same for the next call of `op` that arrives on one of the library's
  // own threads (a web request a worker makes): a host whose handler runs
  // there and acts from it.
  void ReenterOnALibraryThreadAt(std::string op, std::function<void()> call);
  // Whether the armed call ran.
  bool Reentered() const;
  // From now on a call that arrives on this thread outside every public
  // call of the library fails the test: a callback there would miss the
  // deferral of what the host asks from it. False turns the check off.
  void RequirePublicCall(bool required = true);

  // Records an answer: its result as the value, or its error (for an error
  // type other than ErrorDesc, also the whole error as the value).
  template <typename T, typename E>
  void AddAnswer(std::string op, std::vector<std::string> ids, ErrorOrResult<T, E> const& answer) {
    RecordedCall call{std::move(op), std::move(ids), std::nullopt, {}};
    if (answer.is_result()) {
      call.value = answer.get_result();
    } else {
      call.error = static_cast<ErrorDesc const&>(answer.get_error());
      if constexpr (!std::is_same_v<E, ErrorDesc>) call.value = answer.get_error();
    }
    Add(std::move(call));
  }

  std::vector<RecordedCall> All() const;
  std::vector<RecordedCall> Calls(std::string_view op) const;
  std::size_t Count(std::string_view op) const;
  std::optional<RecordedCall> Last(std::string_view op) const;
  // The operation names in call order.
  std::vector<std::string> Ops() const;
  void Clear();

  // Waits until at least n calls of op have arrived; false when the limit
  // (real time) passes first. For calls made on library threads.
  bool WaitFor(std::string_view op, std::size_t n,
               std::chrono::milliseconds limit = kPatience) const;

 private:
  void record(RecordedCall call);
  void arm(std::string op, std::function<void()> call, bool on_a_library_thread);

  testing_util::HostSideTeardown host_side_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedCall> calls_;
  std::string reenter_op_;
  std::thread::id reenter_thread_;
  bool reenter_on_library_thread_ = false;
  std::function<void()> reenter_;
  bool reentered_ = false;
  std::optional<std::thread::id> public_call_thread_;
  const Recorder recorder_;
};

// What the host does of its own accord from inside one of the library's
// calls into it, for as long as this lives on the calling thread: a
// fixture's hook that writes to the shared fake app before the library's
// write lands, a hostile seat's forgery. The calls the fake apps record
// meanwhile are the host's, not the library's: they pass none of the checks
// a library call into the host passes (its own gate pass, a host thread),
// and they use up nothing of the library's call they are made inside.
class HostOwnCall {
 public:
  HostOwnCall();
  ~HostOwnCall();
  HostOwnCall(const HostOwnCall&) = delete;
  HostOwnCall& operator=(const HostOwnCall&) = delete;

  // Whether the calling thread is inside one.
  static bool Inside();
};

// A host callback that arrives while the calling thread holds a mutex of the
// library fails the running test (through the held-mutex report): a host
// that calls back in from there, and needs that mutex, would deadlock.
// Called on entry to every callback of the fake host apps, before the fake
// takes a lock of its own.
void CheckNoLibraryMutexHeldForCallback(std::string_view callback);

}  // namespace jexobase::testing
