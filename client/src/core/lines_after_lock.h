#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log_level.h"

namespace jexobase {

class Context;
class LabelingLogger;

// The lines an object writes while it holds its lock, handed to its logger
// once the lock is released: on a main-thread Context a line reaches the
// host at once, and the host may call back in from it, into a call that
// needs that lock. Declared before the lock it outlives, it writes the
// lines, in their order, when it goes (also when an exception leaves the
// scope).
class LinesAfterLock {
 public:
  // The logger is not owned and must outlive this object.
  LinesAfterLock(const LabelingLogger& logger, std::shared_ptr<Context> ctx);
  ~LinesAfterLock();
  LinesAfterLock(const LinesAfterLock&) = delete;
  LinesAfterLock& operator=(const LinesAfterLock&) = delete;

  // Keeps one line for later, with the arguments of LabelingLogger::Log.
  void Log(const char* func, int line, std::string msg, LogLevel level);

 private:
  struct Line {
    const char* func;
    int line;
    std::string msg;
    LogLevel level;
  };

  const LabelingLogger& logger_;
  const std::shared_ptr<Context> ctx_;
  std::vector<Line> lines_;
};

}  // namespace jexobase
