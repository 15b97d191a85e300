#pragma once

#include <optional>

#include "runtime/host_call.h"

namespace jexobase {

class IAppCommon;
class IAppIPC;
class IJexoApp;
class IJexoAppService;
class IJexoMeetingApp;
class IJexoPhoneApp;
class ISecretStore;
namespace jxmail {
class IJxmailApp;
}
namespace voicemail {
class IVoicemailApp;
}

// Where a task's calls into its host come from: each call is one HostCall,
// taken for that call alone, so that a task making several calls makes none
// once its object's gate has closed (the host is cut off: the task ends with
// that error). The queue's own enters its gates; a test may hand objects
// without any.
class TaskHost {
 public:
  virtual ~TaskHost() = default;

  virtual HostCall<IJexoApp> MeetingApp() const = 0;
  // The app the host gave one of its meetings, reached through the gate of
  // the object that runs the meeting (null: no call), the pass of its
  // meeting's life (when it has one) held with it.
  virtual HostCall<IJexoMeetingApp> MeetingInstanceApp(
      IJexoMeetingApp* app, std::optional<HostGate::Pass> life) const = 0;
  virtual HostCall<IJexoAppService> ServiceApp() const = 0;
  virtual HostCall<IJexoPhoneApp> PhoneApp() const = 0;
  virtual HostCall<jxmail::IJxmailApp> JxmailApp() const = 0;
  virtual HostCall<voicemail::IVoicemailApp> VoicemailApp() const = 0;
  // The common callbacks and the IPC pipe of the host app that serves the
  // task's Context.
  virtual HostCall<IAppCommon> AppCommon() const = 0;
  virtual HostCall<IAppIPC> AppIPC() const = 0;
  // The host's own secret store, and the app that hears of each access.
  virtual HostCall<ISecretStore> SecretStore() const = 0;
  virtual HostCall<IAppCommon> SecretStoreLog() const = 0;
};

}  // namespace jexobase
