#include "support/logged_messages.h"

#include "core/labeling_logger.h"

namespace jexobase::testing {

namespace {

std::vector<std::string> collect(const RecordingLogger& logger, const std::string& component,
                                 const std::string& function, bool with_level) {
  const std::string head = component + "::" + function + ":";
  std::vector<std::string> messages;
  for (const auto& entry : logger.entries()) {
    if (entry.line.rfind(head, 0) != 0) continue;
    const std::size_t start = entry.line.find(": ", head.size());
    const std::size_t end = entry.line.rfind(" [JB:");
    if (start == std::string::npos || end == std::string::npos || end < start + 2) continue;
    std::string message = entry.line.substr(start + 2, end - start - 2);
    messages.push_back(with_level ? LabelingLogger::get_severity_str(entry.level) + " " + message
                                  : std::move(message));
  }
  return messages;
}

}  // namespace

std::vector<std::string> LoggedMessages(const RecordingLogger& logger, const std::string& component,
                                        const std::string& function) {
  return collect(logger, component, function, false);
}

std::vector<std::string> LoggedLevelsAndMessages(const RecordingLogger& logger,
                                                 const std::string& component,
                                                 const std::string& function) {
  return collect(logger, component, function, true);
}

}  // namespace jexobase::testing
