#include "devicekeys/device_key_provider.h"

#include <utility>

#include "core/await_unless_canceled.h"
#include "core/client_exception.h"
#include "core/outside_wait.h"

namespace jexobase {

namespace {

constexpr auto kDuplicateHandler = static_cast<InternalErrorExtendedCode>(124);
constexpr auto kUnknownHandler = static_cast<InternalErrorExtendedCode>(176);

}  // namespace

DeviceKeyProvider::DeviceKeyProvider(std::unique_ptr<DeviceKey> key)
    : device_key_(std::move(key)) {}

DeviceKeyProvider::DeviceKeyProvider(const DeviceKey& key)
    : device_key_(std::make_unique<DeviceKey>(key)) {}

DeviceKeyProvider::~DeviceKeyProvider() = default;

DeviceKey DeviceKeyProvider::GetDeviceKey() const {
  std::optional<DeviceKey> key = GetDeviceKeyAllowNone();
  if (!key) {
    throw ClientException(2002,
                          "GetDeviceKey: long term signing key pair not loaded, failed permanently",
                          EXT_CODE_NONE);
  }
  return std::move(*key);
}

std::optional<DeviceKey> DeviceKeyProvider::GetDeviceKeyAllowNone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_key_) return std::nullopt;
  return *device_key_;
}

DeviceKey DeviceKeyProvider::GetSettledDeviceKey(Context& ctx) const {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (rotations_ != 0) {
      AwaitUnlessCanceled(
          ctx, settled_, lock, [this] { return rotations_ == 0; },
          [this] { return rotating_watch_; });
      lock.unlock();
      ctx.ThrowOnCanceled();
    }
  }
  return GetDeviceKey();
}

DeviceKeyProvider::Rotation::Rotation(DeviceKeyProvider& provider) : provider_(provider) {
  const std::lock_guard<std::mutex> lock(provider_.mutex_);
  ++provider_.rotations_;
  provider_.rotating_watch_ = OutsideWaitWatch::Running();
}

DeviceKeyProvider::Rotation::~Rotation() {
  {
    const std::lock_guard<std::mutex> lock(provider_.mutex_);
    --provider_.rotations_;
  }
  provider_.settled_.notify_all();
}

bool DeviceKeyProvider::HasDeviceKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_key_ != nullptr;
}

// Every context is made before the lock is taken and filled after it is
// released; only the copy of the key happens under it.
std::shared_ptr<Context> DeviceKeyProvider::withKey(std::shared_ptr<Context> ctx,
                                                    const std::optional<DeviceKey>& key) {
  if (key) ctx->SetDeviceKey(*key);
  return ctx;
}

std::shared_ptr<Context> DeviceKeyProvider::MainCtxAllowNoDeviceKey(
    Context::SourceApplication src_app) const {
  auto ctx = Context::NewMainThreadContext(src_app);
  return withKey(std::move(ctx), GetDeviceKeyAllowNone());
}

std::shared_ptr<Context> DeviceKeyProvider::WorkerCtxAllowNoDeviceKey(
    Context::SourceApplication src_app) const {
  auto ctx = Context::NewWorkerThreadContext(src_app);
  return withKey(std::move(ctx), GetDeviceKeyAllowNone());
}

std::shared_ptr<Context> DeviceKeyProvider::WorkerCtx(Context::SourceApplication src_app) const {
  auto ctx = Context::NewWorkerThreadContext(src_app);
  return withKey(std::move(ctx), GetDeviceKey());
}

void DeviceKeyProvider::SetDeviceKey(std::unique_ptr<DeviceKey> key) {
  std::map<std::string, ChangeHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool announce = key != nullptr;
    device_key_ = std::move(key);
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
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    erased = change_handlers_.erase(name);
  }
  if (erased == 0) {
    throw ClientException(
        1, "DeregisterDeviceKeyChangeHandler: unknown DeviceKeyChangeHandler id: " + name,
        kUnknownHandler);
  }
}

}  // namespace jexobase
