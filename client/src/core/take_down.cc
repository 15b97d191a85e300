#include "core/take_down.h"

namespace jexobase {

bool IsTakeDown(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const TakeDown&) {
    return true;
  } catch (...) {
    return false;
  }
}

LogLevel FailureLogLevel(const std::exception_ptr& error) {
  return IsTakeDown(error) ? LogLevel_Info : LogLevel_Error;
}

}  // namespace jexobase
