#include "api/jexobase.h"

#include <stdexcept>

#include "api/jexo_app_adapter.h"
#include "devicekeys/global_context_with_device_key.h"
#include "devicekeys/i_device_secret_storage_cache.h"
#include "meeting/meeting_adapter.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"

namespace jexobase {

Jexobase::Jexobase() : LabelingLogger(&log_, "Jexobase") {}

Jexobase::~Jexobase() = default;  // PLACEHOLDER

void Jexobase::Uninit() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Jexobase::IncomingIPCMessage(const std::string& /*message*/) {}  // PLACEHOLDER

void Jexobase::Heartbeat() {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Jexobase::Init(IJexoApp* /*app*/, ISecretStore* /*secret_store*/,
                    IMemoryStore* /*memory_store*/) {
  return false;  // PLACEHOLDER
}

bool Jexobase::IsInited() {
  return false;  // PLACEHOLDER
}

void Jexobase::OnUserCompletedInputAuthInfo(const JxLxProxyServer& /*proxy*/,
                                            bool /*completed*/) {}  // PLACEHOLDER

void Jexobase::setLogger(std::unique_ptr<ILogger>&& /*logger*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Jexobase::isInited() {
  return false;  // PLACEHOLDER
}

void Jexobase::reportErr(const std::shared_ptr<Context>& /*ctx*/, const ErrorDesc& /*error*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool Jexobase::runWithReportErr(const std::shared_ptr<Context>& /*ctx*/,
                                const std::string& /*operation*/,
                                const std::function<void()>& /*fn*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

void Jexobase::pumpIPC(const std::shared_ptr<Context>& /*ctx*/) {}  // PLACEHOLDER

}  // namespace jexobase
