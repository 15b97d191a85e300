#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {

// Where a signed-in user's long-term device key lives while the library
// runs. Contexts made here carry a copy of the key, so work started with one
// signs with the key it began with even when the provider's key changes;
// their reads (Context::SettleDeviceKey) act with the provider's settled
// key, so that none reads a chain naming a new key with the old one. Named
// handlers hear of every new key. Safe to use from any thread; the lock is
// never held while a handler runs, so handlers may call back in.
class DeviceKeyProvider {
 public:
  using ChangeHandler = std::function<void()>;

  // An empty pointer gives a provider without key.
  explicit DeviceKeyProvider(std::unique_ptr<DeviceKey> key);
  explicit DeviceKeyProvider(const DeviceKey& key);
  DeviceKeyProvider(const DeviceKeyProvider&) = delete;
  DeviceKeyProvider& operator=(const DeviceKeyProvider&) = delete;
  ~DeviceKeyProvider();

  // A copy of the key; throws ClientException 2002 when none is loaded.
  DeviceKey GetDeviceKey() const;
  // A copy of the key, or none. Never throws.
  std::optional<DeviceKey> GetDeviceKeyAllowNone() const;
  // The key once no rotation of it is under way, and the rotations begun by
  // then: the key a request acts with, so that it does not read the user's
  // chain naming a new key while it carries the old one. Waits, on a
  // worker, until the rotation ends or `ctx` is cancelled (its caller's
  // deadline), and then throws what ThrowOnCanceled throws; throws what
  // GetDeviceKey throws when none is loaded.
  Context::ReadKeySource::Settled SettleRead(Context& ctx) const;

  // Marks a rotation of the key under way for its life: from before its new
  // key is posted, after which the chain names that key while this still
  // holds the old one, until the rotation has installed it or failed.
  class Rotation {
   public:
    explicit Rotation(DeviceKeyProvider& provider);
    ~Rotation();
    Rotation(const Rotation&) = delete;
    Rotation& operator=(const Rotation&) = delete;

   private:
    DeviceKeyProvider& provider_;
  };
  bool HasDeviceKey() const;

  // Binds `ctx` to this provider: it carries a copy of the key and reads
  // with the settled key. Throws what GetDeviceKey throws when none is
  // loaded.
  void BindContext(Context& ctx) const;

  // New contexts for the application, bound as BindContext does, carrying
  // no key when none is loaded.
  std::shared_ptr<Context> MainCtxAllowNoDeviceKey(Context::SourceApplication src_app) const;
  std::shared_ptr<Context> WorkerCtxAllowNoDeviceKey(Context::SourceApplication src_app) const;
  // A new worker-thread context that must carry the key, bound as
  // BindContext does.
  std::shared_ptr<Context> WorkerCtx(Context::SourceApplication src_app) const;

  // Replaces the key (none empties the provider). A new key is announced to
  // every handler registered when the call began, in ascending name order;
  // a handler that throws ends the announcement and its exception leaves
  // here, with the new key installed. Emptying is silent.
  void SetDeviceKey(std::unique_ptr<DeviceKey> key);

  // A name already registered throws ClientException 1/124 and keeps the
  // first handler; an unknown name on removal throws 1/176.
  void RegisterDeviceKeyChangeHandler(const std::string& name, ChangeHandler handler);
  void DeregisterDeviceKeyChangeHandler(const std::string& name);

 private:
  // The key and its rotations, shared with the contexts bound here, which
  // may outlive the provider.
  class State;

  std::shared_ptr<Context> boundAllowNoKey(std::shared_ptr<Context> ctx) const;

  const std::shared_ptr<State> state_;
  // Ordered by byte-wise name comparison: the order handlers run in;
  // guarded by the state's mutex.
  std::map<std::string, ChangeHandler> change_handlers_;
};

}  // namespace jexobase
