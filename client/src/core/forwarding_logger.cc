#include "core/forwarding_logger.h"

#include <atomic>
#include <utility>

namespace jexobase {

void ForwardingLogger::Install(std::shared_ptr<ILogger> target) {
  // The replaced target goes when its last in-flight line returns: every
  // Log holds its own reference while it writes.
  std::atomic_store(&target_, std::move(target));
}

bool ForwardingLogger::HasTarget() const { return std::atomic_load(&target_) != nullptr; }

void ForwardingLogger::Log(const std::shared_ptr<Context>& ctx, const std::string& line,
                           const LogLevel& level) {
  std::shared_ptr<ILogger> target = std::atomic_load(&target_);
  if (target) target->Log(ctx, line, level);
}

}  // namespace jexobase
