#pragma once

namespace jexobase {

class DeviceKeyProvider;
class GlobalContext;

// The per-user context and device-key provider that the identity service
// lends to an object it makes (the e-mail and voicemail objects), so that the
// object works as the service's user with the service's device key. Neither
// is owned: the service outlives the object. Both are fixed once the object
// is initialised.
class LentUserContext {
 public:
  // Each throws ClientException 1 "<call>: already inited" after the object
  // was initialised.
  void SetGlobalContext(GlobalContext* gctx);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);

  GlobalContext* GetGlobalContext() const { return gctx_; }
  DeviceKeyProvider* GetDeviceKeyProvider() const { return provider_; }

 protected:
  LentUserContext() = default;
  ~LentUserContext() = default;

  // From the object's Init on, the context and provider stay as they are.
  void markInited() { inited_ = true; }

 private:
  void refuseAfterInit(const char* call) const;

  GlobalContext* gctx_ = nullptr;
  DeviceKeyProvider* provider_ = nullptr;
  bool inited_ = false;
};

}  // namespace jexobase
