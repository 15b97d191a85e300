#include "devicekeys/device_key_provider.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/await_unless_canceled.h"
#include "core/client_exception.h"
#include "core/host_wait_check.h"
#include "core/outside_wait.h"
#include "core/public_call.h"

namespace jexobase {

namespace {

constexpr auto kDuplicateHandler = static_cast<InternalErrorExtendedCode>(124);
constexpr auto kUnknownHandler = static_cast<InternalErrorExtendedCode>(176);

}  // namespace

class DeviceKeyProvider::State : public Context::ReadKeySource {
 public:
  explicit State(std::unique_ptr<DeviceKey> initial) : key(std::move(initial)) {}

  Settled SettledKey(Context& ctx) const override {
    // A rotation waits for the host's answers: a host thread that waited
    // for one here could wait for itself, and a worker that waited holding
    // a mutex could hold up the host's thread. Checked whether or not a
    // rotation is under way, so that no such read hides until one is.
    if (PublicCall::Inside()) {
      ReportHostWaitHazard("a read settling on the device key inside a public call");
    }
    CheckNoMutexHeldForHostWait("a read settling on the device key");
    std::unique_lock<std::mutex> lock(mutex);
    if (rotations != 0) {
      AwaitUnlessCanceled(
          ctx, settled, lock, [this] { return rotations == 0; }, [this] { return rotating_watch; });
      lock.unlock();
      ctx.ThrowOnCanceled();
      lock.lock();
    }
    std::shared_ptr<const DeviceKey> copy;
    if (key) copy = std::make_shared<const DeviceKey>(*key);
    return Settled{std::move(copy), rotations_begun};
  }

  std::optional<DeviceKey> keyLocked() const {
    if (!key) return std::nullopt;
    return *key;
  }

  mutable std::mutex mutex;
  std::unique_ptr<DeviceKey> key;
  // The rotations under way, all that ever began, the watch the latest of
  // them runs under, and the signal of their end.
  std::size_t rotations = 0;
  std::uint64_t rotations_begun = 0;
  std::uint64_t rotating_watch = 0;
  mutable std::condition_variable settled;
};

namespace {

[[noreturn]] void throwNoKey() {
  throw ClientException(2002,
                        "GetDeviceKey: long term signing key pair not loaded, failed permanently",
                        EXT_CODE_NONE);
}

DeviceKey keyOrThrow(std::optional<DeviceKey> key) {
  if (!key) throwNoKey();
  return std::move(*key);
}

}  // namespace

DeviceKeyProvider::DeviceKeyProvider(std::unique_ptr<DeviceKey> key)
    : state_(std::make_shared<State>(std::move(key))) {}

DeviceKeyProvider::DeviceKeyProvider(const DeviceKey& key)
    : DeviceKeyProvider(std::make_unique<DeviceKey>(key)) {}

DeviceKeyProvider::~DeviceKeyProvider() = default;

DeviceKey DeviceKeyProvider::GetDeviceKey() const { return keyOrThrow(GetDeviceKeyAllowNone()); }

std::optional<DeviceKey> DeviceKeyProvider::GetDeviceKeyAllowNone() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->keyLocked();
}

Context::ReadKeySource::Settled DeviceKeyProvider::SettleRead(Context& ctx) const {
  Context::ReadKeySource::Settled settled = state_->SettledKey(ctx);
  if (!settled.key) throwNoKey();
  return settled;
}

DeviceKeyProvider::Rotation::Rotation(DeviceKeyProvider& provider) : provider_(provider) {
  const std::lock_guard<std::mutex> lock(provider_.state_->mutex);
  ++provider_.state_->rotations;
  ++provider_.state_->rotations_begun;
  provider_.state_->rotating_watch = OutsideWaitWatch::Running();
}

DeviceKeyProvider::Rotation::~Rotation() {
  {
    const std::lock_guard<std::mutex> lock(provider_.state_->mutex);
    --provider_.state_->rotations;
  }
  provider_.state_->settled.notify_all();
}

bool DeviceKeyProvider::HasDeviceKey() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->key != nullptr;
}

void DeviceKeyProvider::BindContext(Context& ctx) const {
  ctx.BindDeviceKey(GetDeviceKey(), state_);
}

// Every context is made before the lock is taken and filled after it is
// released; only the copy of the key happens under it.
std::shared_ptr<Context> DeviceKeyProvider::boundAllowNoKey(std::shared_ptr<Context> ctx) const {
  ctx->BindDeviceKey(GetDeviceKeyAllowNone(), state_);
  return ctx;
}

std::shared_ptr<Context> DeviceKeyProvider::MainCtxAllowNoDeviceKey(
    Context::SourceApplication src_app) const {
  return boundAllowNoKey(Context::NewMainThreadContext(src_app));
}

std::shared_ptr<Context> DeviceKeyProvider::WorkerCtxAllowNoDeviceKey(
    Context::SourceApplication src_app) const {
  return boundAllowNoKey(Context::NewWorkerThreadContext(src_app));
}

std::shared_ptr<Context> DeviceKeyProvider::WorkerCtx(Context::SourceApplication src_app) const {
  auto ctx = Context::NewWorkerThreadContext(src_app);
  BindContext(*ctx);
  return ctx;
}

void DeviceKeyProvider::SetDeviceKey(std::unique_ptr<DeviceKey> key) {
  std::map<std::string, ChangeHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const bool announce = key != nullptr;
    state_->key = std::move(key);
    if (announce) handlers = change_handlers_;
  }
  // Outside the lock: a handler reads the new key through the provider and
  // may register, remove or set in turn.
  for (const auto& entry : handlers) entry.second();
}

void DeviceKeyProvider::RegisterDeviceKeyChangeHandler(const std::string& name,
                                                       ChangeHandler handler) {
  bool inserted = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    inserted = change_handlers_.emplace(name, std::move(handler)).second;
  }
  if (!inserted) {
    throw ClientException(
        1, "RegisterDeviceKeyChangeHandler: duplicate DeviceKeyChangeHandler id: " + name,
        kDuplicateHandler);
  }
}

void DeviceKeyProvider::DeregisterDeviceKeyChangeHandler(const std::string& name) {
  std::size_t erased = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    erased = change_handlers_.erase(name);
  }
  if (erased == 0) {
    throw ClientException(
        1, "DeregisterDeviceKeyChangeHandler: unknown DeviceKeyChangeHandler id: " + name,
        kUnknownHandler);
  }
}

}  // namespace jexobase
