/*
 * Holds the global context and device-key provider that a derived object works with, and the flags
 * that say how far its setup has got. Both pointers can be replaced until inited_ is set; from
 * then on the setters throw. The flag accessors and GetDeviceKeyProvider take mutex_, which is not
 * recursive, so code already holding it has to use the fields directly.
 */
#include "devicekeys/lent_user_context.h"

#include <string>

#include "core/client_exception.h"
#include "devicekeys/device_key_provider.h"
#include "runtime/global_context.h"

namespace jexobase {

LentUserContext::LentUserContext(Context::SourceApplication app)
    : Contextified(nullptr), app_(app) {}

LentUserContext::~LentUserContext() = default;

void LentUserContext::SetGlobalContext(GlobalContext* gctx) {
  const std::lock_guard<std::mutex> lock(mutex_);
  refuseWhileInited(__func__);
  SetGCtx(gctx);
}

void LentUserContext::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  const std::lock_guard<std::mutex> lock(mutex_);
  refuseWhileInited(__func__);
  device_key_provider_ = provider;
}

DeviceKeyProvider* LentUserContext::GetDeviceKeyProvider() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return device_key_provider_;
}

bool LentUserContext::isInited() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return inited_;
}

bool LentUserContext::isInitedAndAuthed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return inited_ && authed_;
}

void LentUserContext::setAuthed(bool authed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  authed_ = authed;
}

// Locks mutex_ through GetDeviceKeyProvider, so it must not be called with the mutex held; the
// lock is released again before the context is made.
std::shared_ptr<Context> LentUserContext::mainThreadCtx() const {
  DeviceKeyProvider* const provider = GetDeviceKeyProvider();
  if (provider != nullptr) return provider->MainCtxAllowNoDeviceKey(app_);
  return Context::NewMainThreadContext(app_);
}

void LentUserContext::requireServiceSignedIn(const char* func) const {
  constexpr auto kServiceNotAuthed = static_cast<InternalErrorExtendedCode>(187);
  GlobalContext* const gctx = GCtx();
  // A context that was never handed over is refused like one whose user is not signed in.
  if (gctx == nullptr || !gctx->IsInitedAndAuthed()) {
    throw ClientException(
        1, std::string(func) + ": InitUserPersistentAuth must first be called on the Service",
        kServiceNotAuthed);
  }
}

// The caller holds mutex_, which keeps inited_ from changing between this check and the setter's
// write.
void LentUserContext::refuseWhileInited(const char* call) const {
  if (inited_) throw ClientException(1, std::string(call) + ": already inited", EXT_CODE_NONE);
}

// For example, "abcdefgh" and "xyz" give "[u:abcde d:xyz]", and two empty ids give "[u: d:]".
std::string UserDeviceLabel(std::string const& user, std::string const& hardware_id) {
  return "[u:" + user.substr(0, 5) + " d:" + hardware_id.substr(0, 5) + "]";
}

}  // namespace jexobase
