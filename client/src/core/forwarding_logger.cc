#include "core/forwarding_logger.h"

#include <stdexcept>

namespace jexobase {

void ForwardingLogger::Install(std::shared_ptr<ILogger> /*target*/) {
  throw std::logic_error("not built yet");  // PLACEHOLDER
}

bool ForwardingLogger::HasTarget() const {
  return false;  // PLACEHOLDER
}

void ForwardingLogger::Log(const std::shared_ptr<Context>& /*ctx*/, const std::string& /*line*/,
                           const LogLevel& /*level*/) {}  // PLACEHOLDER

}  // namespace jexobase
