#pragma once

#include <memory>
#include <string>

#include "core/logger.h"

namespace jexobase {

class Context;

// A logger that lives longer than the logger it forwards to: objects keep a
// pointer to it for their whole life while the target is installed and
// released around them. Lines that come while no target is installed are
// dropped. A line being written when the target is released still reaches
// it: the target goes only after its last line.
class ForwardingLogger : public ILogger {
 public:
  // Replaces the target; null releases it.
  void Install(std::shared_ptr<ILogger> target);
  bool HasTarget() const;
  void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
           const LogLevel& level) override;

 private:
  // Read and replaced whole with the atomic shared_ptr functions.
  std::shared_ptr<ILogger> target_;
};

}  // namespace jexobase
