#pragma once

#include <memory>
#include <optional>

#include "core/host_gate.h"
#include "runtime/task_host.h"

namespace jexobase::testing {

// The host objects a test hands a task straight, without a queue: each call
// still passes a gate (of its own, open unless the test closes it), as the
// queue's calls do.
class DirectTaskHost : public TaskHost {
 public:
  IJexoApp* meeting_app = nullptr;
  IJexoAppService* service_app = nullptr;
  IJexoPhoneApp* phone_app = nullptr;
  jxmail::IJxmailApp* jxmail_app = nullptr;
  voicemail::IVoicemailApp* voicemail_app = nullptr;
  IAppCommon* app_common = nullptr;
  IAppIPC* app_ipc = nullptr;
  ISecretStore* secret_store = nullptr;
  IAppCommon* secret_store_log = nullptr;

  HostGate& Gate() const { return *gate_; }

  HostCall<IJexoApp> MeetingApp() const override { return call(meeting_app); }
  HostCall<IJexoMeetingApp> MeetingInstanceApp(IJexoMeetingApp* app,
                                               std::optional<HostGate::Pass> life) const override {
    return call(app, std::move(life));
  }
  HostCall<IJexoAppService> ServiceApp() const override { return call(service_app); }
  HostCall<IJexoPhoneApp> PhoneApp() const override { return call(phone_app); }
  HostCall<jxmail::IJxmailApp> JxmailApp() const override { return call(jxmail_app); }
  HostCall<voicemail::IVoicemailApp> VoicemailApp() const override { return call(voicemail_app); }
  HostCall<IAppCommon> AppCommon() const override { return call(app_common); }
  HostCall<IAppIPC> AppIPC() const override { return call(app_ipc); }
  HostCall<ISecretStore> SecretStore() const override { return call(secret_store); }
  HostCall<IAppCommon> SecretStoreLog() const override { return call(secret_store_log); }

 private:
  // `holder`: a pass the call holds besides (its meeting's life).
  template <typename App>
  HostCall<App> call(App* app, std::optional<HostGate::Pass> holder = std::nullopt) const {
    if (app == nullptr) return {};
    HostGate::Pass pass = gate_->EnterForOneCall();
    if (!pass) ThrowHostCutOff();
    return {app, std::move(pass), std::move(holder)};
  }

  const std::shared_ptr<HostGate> gate_ = std::make_shared<HostGate>();
};

}  // namespace jexobase::testing
