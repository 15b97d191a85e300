#include "service/service.h"

#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "ipc/ipc.h"
#include "runtime/background_task/background_task_manager.h"
#include "runtime/manager.h"
#include "runtime/worker_thread_pool.h"
#include "service/service_handler.h"
#include "transport/i_curly.h"

// PLACEHOLDER: lifecycle owner fills this file in.

namespace jexobase {

Service::Service() : Contextified(nullptr), LabelingLogger(&log_, "Service") {}
Service::~Service() = default;
void Service::WebServiceResponse(const std::string&) {}
void Service::Uninit() {}
void Service::Heartbeat() {}
void Service::Init(IJexoAppService*, ISecretStore*) {}
void Service::init(IJexoAppService*, ISecretStore*, const CurlyFactory&) {}
void Service::initLocked(IJexoAppService*, ISecretStore*, const CurlyFactory&) {}
void Service::drainPeers(const std::shared_ptr<Context>&) {}
bool Service::isInited() const { return false; }
bool Service::isInitedAndAuthed() const { return false; }
std::shared_ptr<Context> Service::mainThreadCtx() const { return nullptr; }
GlobalContext* Service::GetGCtx() { return nullptr; }
DeviceKeyProvider* Service::GetDeviceKeyProvider() { return nullptr; }
void Service::SetClock(IClock*) {}
void Service::setLogger(std::unique_ptr<ILogger>&&) {}
void Service::setRaradiverClient(std::unique_ptr<IRaradiverClient>&&) {}
JBDeviceID Service::GetJBDeviceID() const { return {}; }

}  // namespace jexobase
