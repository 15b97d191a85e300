#include "ipc/ipc.h"

namespace jexobase {

IPC::IPC(const std::string& name, IClock& clock, ILogger* logger)
    : service_(name, logger),
      client_(name, clock, logger),
      endpoint_(name, logger, {&service_, &client_}) {
  service_.SetEndpoint(&endpoint_);
  client_.SetEndpoint(&endpoint_);
}

}  // namespace jexobase
