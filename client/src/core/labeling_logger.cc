#include "core/labeling_logger.h"

#include <memory>
#include <utility>

#include "core/context.h"

namespace jexobase {

LabelingLogger::LabelingLogger(ILogger* logger, std::string class_label, std::string instance_label)
    : logger_(logger),
      class_label_(std::move(class_label)),
      instance_label_(std::make_shared<const std::string>(std::move(instance_label))) {}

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
  if (logger_ == nullptr) {
    return;
  }
  std::string suffix = "[JB:" + get_severity_str(level) + ",trace=";
  if (ctx) {
    suffix += ctx->LogTrace();
  }
  if (labels != nullptr) {
    suffix += ", ";
    bool first = true;
    for (const auto& [key, value] : *labels) {
      if (!first) {
        suffix += ", ";
      }
      first = false;
      suffix += key + "=" + value;
    }
  }
  const auto instance_label = std::atomic_load(&instance_label_);
  if (!instance_label->empty()) {
    suffix += ", (" + *instance_label + ")";
  }
  suffix += "]";

  std::string text =
      class_label_ + "::" + func + ":" + std::to_string(line) + ": " + msg + " " + suffix;
  logger_->Log(ctx, text, level);
}

}  // namespace jexobase
