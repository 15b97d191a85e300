#pragma once

#include <string>

#include "core/clock.h"
#include "core/logger.h"
#include "ipc/ipc_client.h"
#include "ipc/ipc_service.h"
#include "ipc/message_endpoint.h"

namespace jexobase {

// Everything of one peer's pipe, wired together: the answering service, the
// calling client and the endpoint they share. The service lies before the
// client, so it sees every frame first. Destroying the bundle shuts the
// endpoint down first.
class IPC {
 public:
  // The clock and the logger are not owned and must outlive the bundle.
  IPC(const std::string& name, IClock& clock, ILogger* logger,
      MessageEndpoint::Intake intake = MessageEndpoint::Intake::kHandling);
  IPC(const IPC&) = delete;
  IPC& operator=(const IPC&) = delete;

  IMessageEndpointFront& Endpoint() { return endpoint_; }
  IPCService& Service() { return service_; }
  IPCClient& Client() { return client_; }
  // Stops the endpoint's thread; pending calls and handlers stay.
  void Shutdown() { endpoint_.Shutdown(); }
  // Whether the bundle has nothing in hand: no frame waiting for or in its
  // handling, and no call of the client waiting for an answer. What the
  // handlers passed on to other threads is not the bundle's to know.
  bool Idle() { return FramesHandled() && !client_.HasPendingCalls(); }
  // Whether every frame handed in has been handled: none waits, none is
  // being handled.
  bool FramesHandled() { return endpoint_.Idle(); }

 private:
  IPCService service_;
  IPCClient client_;
  MessageEndpoint endpoint_;
};

}  // namespace jexobase
