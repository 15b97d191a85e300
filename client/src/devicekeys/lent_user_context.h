#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "runtime/contextified.h"

namespace jexobase {

class DeviceKeyProvider;
class GlobalContext;

// The per-user context and device-key provider that the identity service
// lends to an object it makes (the e-mail and voicemail objects), so that the
// object works as the service's user with the service's device key, together
// with the object's readiness flags, which fix both once the object is
// initialised. Neither is owned: the service outlives the object.
class LentUserContext : public Contextified {
 public:
  // Each throws ClientException 1 "<call>: already inited" while the object
  // is initialised.
  void SetGlobalContext(GlobalContext* gctx);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);

  GlobalContext* GetGlobalContext() const { return GCtx(); }
  DeviceKeyProvider* GetDeviceKeyProvider() const;

 protected:
  // Contexts the object makes belong to `app`.
  explicit LentUserContext(Context::SourceApplication app);
  ~LentUserContext() override;

  bool isInited() const;
  bool isInitedAndAuthed() const;
  void setAuthed(bool authed);
  // A fresh main-thread context of the object's application, through the
  // device-key provider when one was handed over.
  std::shared_ptr<Context> mainThreadCtx() const;
  // Throws ClientException 1/187 "<func>: InitUserPersistentAuth must first
  // be called on the Service" unless the lent context's user is signed in.
  void requireServiceSignedIn(const char* func) const;

  // Guards the two flags and the hand-over; the object's Init holds it for
  // its whole run.
  mutable std::mutex mutex_;
  // Init has completed.
  bool inited_ = false;
  // InitUserPersistentAuth has completed; meaningful only with inited_.
  bool authed_ = false;

 private:
  void refuseWhileInited(const char* call) const;

  Context::SourceApplication const app_;
  DeviceKeyProvider* device_key_provider_ = nullptr;
};

// The instance label of an object working as `user` on `hardware_id`:
// "[u:<user> d:<hardware id>]", five characters of each (a shorter id whole).
std::string UserDeviceLabel(std::string const& user, std::string const& hardware_id);

}  // namespace jexobase
