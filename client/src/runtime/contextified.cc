#include "runtime/contextified.h"

#include "core/internal_error.h"
#include "runtime/db/write_batch.h"
#include "runtime/global_context.h"

namespace jexobase {

Contextified::Contextified(GlobalContext* gctx) : gctx_(gctx) {}

Contextified::~Contextified() = default;

GlobalContext& Contextified::gctx() const {
  if (gctx_ == nullptr) {
    throw InternalError(1, "Contextified: gctx is a nullptr",
                        static_cast<InternalErrorExtendedCode>(70));
  }
  return *gctx_;
}

Manager* Contextified::GetManager() const { return gctx().GetManager(); }
IJexoAppAdapter* Contextified::GetJa() const { return gctx().GetJa(); }
IClock* Contextified::GetClock() const { return gctx().GetClock(); }
ILogger* Contextified::GetLog() const { return gctx().GetLog(); }
std::shared_ptr<PerformanceInstrumenter> Contextified::GetPerfInstrumenter() const {
  return gctx().GetPerfInstrumenter();
}
InitUserPersistentAuthOptions Contextified::GetInitAuthOptions() const {
  return gctx().GetInitAuthOptions();
}
IUserLoader* Contextified::GetUserLoader() const { return gctx().GetUserLoader(); }
std::shared_ptr<db::Conn> Contextified::GetDBConn() const { return gctx().GetDBConn(); }
db::WriteBatch Contextified::OpenWriteBatch() const { return gctx().OpenWriteBatch(); }
bool Contextified::HasDBConn() const { return gctx().HasDBConn(); }
std::shared_ptr<IRaradiverClient> Contextified::GetJBClient() const { return gctx().GetJBClient(); }
std::shared_ptr<IServerKeys> Contextified::GetServerKeys() const { return gctx().GetServerKeys(); }
std::shared_ptr<IDeviceKeyPoster> Contextified::GetDeviceKeyPoster() const {
  return gctx().GetDeviceKeyPoster();
}
Telemetry* Contextified::GetTelemetry() const { return gctx().GetTelemetry(); }

}  // namespace jexobase
