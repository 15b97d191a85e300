#include "core/labeling_logger.h"

#include <memory>
#include <utility>

#include "core/context.h"
#include "core/take_down.h"

namespace jexobase {

LabelingLogger::LabelingLogger(ILogger* logger, std::string class_label, std::string instance_label)
    : logger_(std::shared_ptr<ILogger>(), logger),
      class_label_(std::move(class_label)),
      instance_label_(std::make_shared<const std::string>(std::move(instance_label))) {}

void LabelingLogger::SetSharedLogger(std::shared_ptr<ILogger> logger) {
  std::atomic_store(&logger_, std::move(logger));
}

void LabelingLogger::SetLogger(ILogger* logger) {
  SetSharedLogger(std::shared_ptr<ILogger>(std::shared_ptr<ILogger>(), logger));
}

void LabelingLogger::SetInstanceLabel(std::string instance_label) {
  std::atomic_store(&instance_label_,
                    std::make_shared<const std::string>(std::move(instance_label)));
}

std::string LabelingLogger::get_severity_str(const LogLevel& level) {
  switch (static_cast<int>(level)) {
    case 0:
      return "I";
    case 1:
      return "D";
    case 2:
      return "I";
    case 3:
      return "W";
    case 4:
      return "E";
    case 5:
      return "C";
    default:
      return "?";
  }
}

void LabelingLogger::Log(const std::shared_ptr<Context>& ctx, const Labels* labels,
                         const std::string& func, int line, const std::string& msg,
                         const LogLevel& level) const {
  CheckNoTakeDownLoggedAsFailure(level, class_label_, func, msg);
  const std::shared_ptr<ILogger> logger = std::atomic_load(&logger_);
  if (logger == nullptr) {
    return;
  }
  // Built in one buffer: every pass of the worker logs a few lines per
  // participant, and the temporaries of piecewise concatenation cost more
  // than the line itself.
  const std::string trace = ctx ? ctx->LogTrace() : std::string();
  const auto instance_label = std::atomic_load(&instance_label_);
  const std::string line_number = std::to_string(line);
  std::size_t size = class_label_.size() + 2 + func.size() + 1 + line_number.size() + 2 +
                     msg.size() + 1 + 11 + trace.size() + instance_label->size() + 4;
  if (labels != nullptr) {
    for (const auto& [key, value] : *labels) size += key.size() + value.size() + 3;
  }
  std::string text;
  text.reserve(size);
  text.append(class_label_).append("::").append(func).append(":").append(line_number);
  text.append(": ").append(msg).append(" [JB:").append(get_severity_str(level));
  text.append(",trace=").append(trace);
  if (labels != nullptr) {
    text += ", ";
    bool first = true;
    for (const auto& [key, value] : *labels) {
      if (!first) {
        text += ", ";
      }
      first = false;
      text.append(key).append("=").append(value);
    }
  }
  if (!instance_label->empty()) {
    text.append(", (").append(*instance_label).append(")");
  }
  text += "]";
  logger->Log(ctx, text, level);
}

}  // namespace jexobase
