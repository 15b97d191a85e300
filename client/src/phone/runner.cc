#include "phone/runner.h"

#include "devicekeys/device_key_provider.h"
#include "devicekeys/local_device_secret_storage_cache.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "runtime/worker_thread.h"

namespace jexobase::phone {

// PLACEHOLDER: the implementation lands on branch r34impl.
Runner::Runner() : Contextified(nullptr), LabelingLogger(&log_, "phone::Runner") {}
Runner::~Runner() = default;
void Runner::WebServiceResponse(const std::string&) {}
void Runner::Uninit() {}
void Runner::InitUserPersistentAuth(const UserID&, const std::string&, const std::string&,
                                    const std::string&, const InitUserPersistentAuthOptions&) {}
bool Runner::InitUserPersistentAuthComplete(const UserID&) { return false; }
void Runner::IncomingIPCMessage(const std::string&) {}
void Runner::Heartbeat() {}
void Runner::Init(IJexoPhoneApp*, ISecretStore*) {}
void Runner::StartCall(const UserID&, const std::string&, const std::string&, bool) {}
void Runner::EndCall(const std::string&) {}
ErrorOrResult<std::string> Runner::GetCallerSecurityCode(const std::string&) {
  return ErrorDesc(1, "not inited");
}
void Runner::OnRecvUserMessage(const std::string&, const std::vector<std::uint8_t>&) {}
void Runner::OnSendPKPResult(const std::string&,
                             const ErrorOrResult<::phone::ParticipantKeyPack, ErrorDesc>&) {}
void Runner::SetServerKeysSettings(ServerKeysSettings settings) {
  server_keys_settings_ = std::move(settings);
}

}  // namespace jexobase::phone
