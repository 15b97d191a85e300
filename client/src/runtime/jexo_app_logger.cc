#include "runtime/jexo_app_logger.h"

#include <utility>

#include "runtime/common_tasks.h"
#include "runtime/manager.h"

namespace jexobase {

JexoAppLogger::JexoAppLogger(Manager* manager) : manager_(manager) {}

JexoAppLogger::JexoAppLogger(std::shared_ptr<Manager> manager)
    : owned_(std::move(manager)), manager_(owned_.get()) {}

void JexoAppLogger::Log(std::shared_ptr<Context> const& ctx, std::string const& line,
                        LogLevel const& level) {
  if (manager_ == nullptr) {
    return;
  }
  try {
    manager_->EmplaceOrRunTask<OnJexobaseLogTask>(ctx, line, level);
  } catch (...) {
    // A logger has nowhere to report its own failure; the line is dropped.
  }
}

}  // namespace jexobase
