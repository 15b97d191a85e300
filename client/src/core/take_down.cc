#include "core/take_down.h"

#include "core/check_report.h"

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

void CheckNoTakeDownLoggedAsFailure(LogLevel level, const std::string& label,
                                    const std::string& func, const std::string& text) {
#ifdef JEXOBASE_TAKE_DOWN_LOG_CHECK
  if (level >= LogLevel_Error && IsTakeDown(std::current_exception())) {
    ReportFailedCheck("a take-down was logged as a failure: " + label + "::" + func + ": " + text);
  }
#else
  (void)level;
  (void)label;
  (void)func;
  (void)text;
#endif
}

}  // namespace jexobase
