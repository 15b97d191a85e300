#pragma once

#include <memory>

#include "api/init_user_persistent_auth_options.h"

namespace jexobase {

class GlobalContext;
class IClock;
class IDeviceKeyPoster;
class IJexoAppAdapter;
class ILogger;
class IRaradiverClient;
class IServerKeys;
class IUserLoader;
class Manager;
class PerformanceInstrumenter;
class Telemetry;

namespace db {
class Conn;
class WriteBatch;
}

// Mix-in of the components of one signed-in user: keeps the user's context
// (not owned) and forwards the getters of its services, which throw the
// context's own errors when a service is not set; the services a sign-in
// may replace under a running call come shared, as the context hands them
// out. A component without a
// context gets InternalError 1/70 "Contextified: gctx is a nullptr" from
// every forwarder instead of a null dereference.
class Contextified {
 public:
  explicit Contextified(GlobalContext* gctx);
  virtual ~Contextified();

  GlobalContext* GCtx() const { return gctx_; }
  void SetGCtx(GlobalContext* gctx) { gctx_ = gctx; }

  Manager* GetManager() const;
  IJexoAppAdapter* GetJa() const;
  IClock* GetClock() const;
  ILogger* GetLog() const;
  std::shared_ptr<PerformanceInstrumenter> GetPerfInstrumenter() const;
  InitUserPersistentAuthOptions GetInitAuthOptions() const;
  IUserLoader* GetUserLoader() const;
  std::shared_ptr<db::Conn> GetDBConn() const;
  db::WriteBatch OpenWriteBatch() const;
  bool HasDBConn() const;
  std::shared_ptr<IRaradiverClient> GetJBClient() const;
  std::shared_ptr<IServerKeys> GetServerKeys() const;
  std::shared_ptr<IDeviceKeyPoster> GetDeviceKeyPoster() const;
  Telemetry* GetTelemetry() const;

 private:
  GlobalContext& gctx() const;

  GlobalContext* gctx_;
};

}  // namespace jexobase
