#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace jexobase {

// The toolkit's device key: a Context only carries it. Its accessors are
// defined beside it (zududur/cpp/context_device_key.cc), so that the ground
// does not build on the toolkit.
class DeviceKey;
class HeldReports;

// Per-call state passed first to every library operation, always held as
// std::shared_ptr<Context>: the kind of thread the call runs on, the host
// application it serves, the log-trace id of its log lines, its cancellation
// state, named boolean flags and optionally the calling user's device key.
// Work moved to another thread takes a Clone.
class Context {
 public:
  // Which host application object a call serves.
  enum SourceApplication : int {
    NONE = 0,
    JB_SERVICE = 1,
    JB_JXMAIL = 2,
    JB_MEETING = 3,
    JB_WEBINAR = 4,
    JB_PHONE = 5,
    JB_VOICEMAIL = 6,
  };

  // Cancellation state of one Context. Cancel wakes the registered waiters
  // and runs the registered callbacks once.
  //
  // A waiter registers its condition variable together with the mutex it
  // waits with, and tests IsCanceled in its predicate while holding that
  // mutex. Cancel sets the flag and then takes each waiter's mutex before it
  // notifies, so a cancellation that falls between a waiter's predicate test
  // and its block is not lost: the waiter still holds its mutex in that
  // window, and Cancel notifies only once the waiter has blocked (and so
  // released it).
  //
  // Lock order: a waiter takes its own mutex and then the Canceler's (in its
  // predicate and when it registers or removes itself); Cancel never blocks on
  // a waiter's mutex while holding the Canceler's, it only tries it and backs
  // off. A waiter may therefore register and remove itself with its mutex
  // held, and it may destroy its mutex and condition variable as soon as it
  // has removed itself. Cancel must not be called while the calling thread
  // holds the mutex of a waiter registered with the same Canceler: it would
  // wait for that mutex for ever.
  class Canceler {
   public:
    Canceler() = default;
    Canceler(const Canceler&) = delete;
    Canceler& operator=(const Canceler&) = delete;

    // Sets the flag, wakes every registered waiter under its own mutex, then
    // takes out all callbacks and calls them outside every lock. A standard
    // exception from a callback is dropped and the next one runs.
    void Cancel();
    bool isCanceled() const;

    // Returns the waiter's index; removing leaves an empty slot so that the
    // other indexes stay valid. Neither pointer is owned; both must stay
    // valid until the waiter is removed. Throws InternalError 1 when either
    // is null.
    std::size_t AddCancelCVWaiter(std::condition_variable* cv, std::mutex* mutex);
    void RemoveCancelCVWaiter(std::size_t index);

    // Throws InternalError 1 / 52 "callback key already exists" for a name
    // already registered. A callback added after a Cancel runs only on the
    // next Cancel.
    void AddCancelCallback(const std::string& name, std::function<void()> fn);
    void RemoveCancelCallback(const std::string& name);

   private:
    struct Waiter {
      std::condition_variable* cv = nullptr;  // null once removed
      std::mutex* mutex = nullptr;
    };

    // Notifies the waiter in slot index under its mutex, unless it has been
    // removed meanwhile.
    void wakeWaiter(std::size_t index);

    mutable std::mutex mutex_;
    bool canceled_ = false;
    std::vector<Waiter> cv_waiters_;
    std::unordered_map<std::string, std::function<void()>> callbacks_;
  };

  // Thread kind 0 (any), source application NONE, a fresh Canceler and trace.
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static std::shared_ptr<Context> NewMainThreadContext(SourceApplication src_app);
  static std::shared_ptr<Context> NewWorkerThreadContext(SourceApplication src_app);
  static std::shared_ptr<Context> NewAnyThreadContext(SourceApplication src_app);

  // Same thread kind, trace, source application, flags, device key and
  // report hold (ReportHold, as this thread finds it), with a new
  // independent Canceler.
  std::shared_ptr<Context> Clone() const;
  // Clone on a library worker thread.
  std::shared_ptr<Context> CloneToWorker() const;

  bool IsMainThread() const { return thread_kind_ == kMainThread; }
  bool IsWorkerThread() const { return thread_kind_ == kWorkerThread; }

  SourceApplication GetSrcApp() const;
  void SetSrcApp(SourceApplication src_app);

  // New trace id: "JL" and the unpadded URL-safe base64 of four pseudo-random
  // bytes, each 1 to 255, so always eight characters. Labels log lines only.
  void ResetLogTrace();
  std::string LogTrace() const;
  void WithLogTracePrefix(const std::string& prefix);

  std::shared_ptr<Canceler> GetCanceler() const { return canceler_; }
  void Cancel();
  bool IsCanceled() const;
  // Throws ContextCanceledException when cancelled.
  void ThrowOnCanceled() const;
  // See Canceler: the waiter's condition variable and the mutex it waits
  // with.
  std::size_t AddCancelCVWaiter(std::condition_variable* cv, std::mutex* mutex);
  void RemoveCancelCVWaiter(std::size_t index);
  void AddCancelCallback(const std::string& name, std::function<void()> fn);
  void RemoveCancelCallback(const std::string& name);

  void SetBoolValue(const std::string& key, bool value);
  // Empty when the key was never set.
  std::optional<bool> GetBoolValue(const std::string& key) const;

  // Where a context made for a device takes the key its reads act with: the
  // device's key once no rotation of it is under way. Waits, as
  // AwaitUnlessCanceled does, until then or until the context is cancelled.
  class ReadKeySource {
   public:
    // What a read settles on: the key (none: no key yet) and how many
    // rotations of it had begun by then.
    struct Settled {
      std::shared_ptr<const DeviceKey> key;
      std::uint64_t rotations_begun = 0;

      // Whether a rotation begun since `earlier` settled left another key:
      // a read that settled on `earlier` may have met a chain naming this
      // key. A key changed outside every rotation (a new device) is not.
      bool Overtakes(const Settled& earlier) const;
    };

    virtual ~ReadKeySource() = default;
    virtual Settled SettledKey(Context& ctx) const = 0;
  };

  // Carries `key` and nothing else: reads act with it whatever a rotation
  // does.
  void SetDeviceKey(const DeviceKey& key);
  // Carries `key` (none: no key yet) and reads with what `source` settles on.
  void BindDeviceKey(const std::optional<DeviceKey>& key,
                     std::shared_ptr<const ReadKeySource> source);
  // Before a read: a bound context carries its source's settled key from
  // here on, and answers what it settled on; throws what ThrowOnCanceled
  // throws when cancelled while it waits. After a read that settled on
  // `since`, it carries the key only when a rotation overtook that read, so
  // that a key changed outside every rotation reaches no later step of the
  // caller's. Others keep what they carry, which no rotation overtakes.
  ReadKeySource::Settled SettleDeviceKey(const ReadKeySource::Settled* since = nullptr);
  // Where the reports (telemetry events) made on this context wait for the
  // outcome of the read run they belong to: on a thread running such a run
  // on it (RunReportHold), that run's hold; elsewhere the hold of the run
  // this context was cloned for; none outside every such run.
  std::shared_ptr<HeldReports> ReportHold() const;
  // Sets the hold of the run this context was cloned for.
  void HoldReportsIn(std::shared_ptr<HeldReports> held);

  // Throws ClientException 2002 "GetDeviceKey: device key not set" when none.
  DeviceKey GetDeviceKey() const;
  std::optional<DeviceKey> GetDeviceKeyAllowNone() const;
  bool HasDeviceKey() const;

 private:
  static constexpr int kAnyThread = 0;
  static constexpr int kMainThread = 1;
  static constexpr int kWorkerThread = 2;

  static std::shared_ptr<Context> newContext(int thread_kind, SourceApplication src_app);

  mutable std::mutex mutex_;
  // Fixed once the Context is handed out; read without the mutex.
  int thread_kind_ = kAnyThread;
  SourceApplication src_app_ = NONE;
  std::string log_trace_;
  std::shared_ptr<Canceler> canceler_;
  std::unordered_map<std::string, bool> flags_;
  // Never changed in place: SetDeviceKey puts in a new one, so that a Clone
  // may share it.
  std::shared_ptr<const DeviceKey> device_key_;
  // Set while the context is bound to a device's key (BindDeviceKey).
  std::shared_ptr<const ReadKeySource> key_source_;
  // The hold of the run this context was cloned for (ReportHold).
  std::shared_ptr<HeldReports> held_reports_;
};

// "NONE", "JB_SERVICE", ...; "<unknown ctx src app type: N>" for other values.
std::string to_string(const Context::SourceApplication& src_app);

}  // namespace jexobase
