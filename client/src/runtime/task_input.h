#pragma once

#include <optional>
#include <utility>

#include "runtime/host_call.h"
#include "runtime/task_host.h"

namespace jexobase {

class ISecretStore;
class ShutdownMeetings;
struct ManagerState;

// What the host task queue hands every task it runs. Nothing is owned; the
// pointers are valid only while the task runs. Every call into the host goes
// through the accessors below, one HostCall a call: a call made through a
// pointer kept from an earlier one would run without a pass of its own,
// after the host may have closed the gate.
struct TaskInput {
  // The queue's wrapper over the host's secret store (its calls into the
  // host go through `host` too).
  ISecretStore* secret_store = nullptr;
  ManagerState* state = nullptr;
  ShutdownMeetings* shutdown_meetings = nullptr;
  // Null: the queue serves no host object.
  const TaskHost* host = nullptr;

  HostCall<IJexoApp> MeetingApp() const { return host ? host->MeetingApp() : HostCall<IJexoApp>(); }
  HostCall<IJexoMeetingApp> MeetingInstanceApp(
      IJexoMeetingApp* app, std::optional<HostGate::Pass> life = std::nullopt) const {
    return host ? host->MeetingInstanceApp(app, std::move(life)) : HostCall<IJexoMeetingApp>();
  }
  HostCall<IJexoAppService> ServiceApp() const {
    return host ? host->ServiceApp() : HostCall<IJexoAppService>();
  }
  HostCall<IJexoPhoneApp> PhoneApp() const {
    return host ? host->PhoneApp() : HostCall<IJexoPhoneApp>();
  }
  HostCall<jxmail::IJxmailApp> JxmailApp() const {
    return host ? host->JxmailApp() : HostCall<jxmail::IJxmailApp>();
  }
  HostCall<voicemail::IVoicemailApp> VoicemailApp() const {
    return host ? host->VoicemailApp() : HostCall<voicemail::IVoicemailApp>();
  }
  HostCall<IAppCommon> AppCommon() const {
    return host ? host->AppCommon() : HostCall<IAppCommon>();
  }
  HostCall<IAppIPC> AppIPC() const { return host ? host->AppIPC() : HostCall<IAppIPC>(); }
};

}  // namespace jexobase
