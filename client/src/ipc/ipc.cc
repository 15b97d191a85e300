#include "ipc/ipc.h"

namespace jexobase {

IPC::IPC(const std::string& name, IClock& clock, ILogger* logger, MessageEndpoint::Intake intake)
    : service_(name, logger),
      client_(name, clock, logger),
      endpoint_(name, logger, {&service_, &client_}, intake) {
  service_.SetEndpoint(&endpoint_);
  client_.SetEndpoint(&endpoint_);
}

}  // namespace jexobase
