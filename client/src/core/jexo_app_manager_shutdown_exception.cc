#include "core/jexo_app_manager_shutdown_exception.h"

namespace jexobase {

JexoAppManagerShutdownException::JexoAppManagerShutdownException(const std::string& op)
    : WithOwnCopy(1, op + " aborted because the manager has been shutdown",
                  EXT_CODE_MANAGER_SHUTDOWN) {}

JexoAppManagerShutdownException::~JexoAppManagerShutdownException() = default;

}  // namespace jexobase
