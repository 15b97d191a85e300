#include "core/lines_after_lock.h"

#include <utility>

#include "core/labeling_logger.h"

namespace jexobase {

LinesAfterLock::LinesAfterLock(const LabelingLogger& logger, std::shared_ptr<Context> ctx)
    : logger_(logger), ctx_(std::move(ctx)) {}

LinesAfterLock::~LinesAfterLock() {
  for (const Line& line : lines_) {
    try {
      logger_.Log(ctx_, nullptr, line.func, line.line, line.msg, line.level);
    } catch (...) {
      // A line that cannot be written is dropped; the others still go out.
    }
  }
}

void LinesAfterLock::Log(const char* func, int line, std::string msg, LogLevel level) {
  lines_.push_back({func, line, std::move(msg), level});
}

}  // namespace jexobase
