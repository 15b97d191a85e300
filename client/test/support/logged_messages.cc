/*
 * Picks the lines of one component's functions out of a recording logger and cuts each down to its
 * bare message. The public functions share one parser, messageOf, and differ in what they keep
 * beside the text: nothing, the level or the function.
 */
#include "support/logged_messages.h"

#include <optional>

#include "core/labeling_logger.h"

namespace jexobase::testing {

namespace {

// The message of `line` when `function` of `component` logged it.
std::optional<std::string> messageOf(const std::string& line, const std::string& component,
                                     const std::string& function) {
  // The closing colon keeps a function from matching a longer name that starts with its own.
  const std::string head = component + "::" + function + ":";
  if (line.rfind(head, 0) != 0) return std::nullopt;
  // For "LPL::OnKeyRotation:42: queueing [JB:7]" the head is 19 long, ": " is found at 21 and "
  // [JB:" at 31, so 8 characters from 23 on are returned: "queueing".
  const std::size_t start = line.find(": ", head.size());
  // Searched from the end, so a message that itself contains " [JB:" is not cut short.
  const std::size_t end = line.rfind(" [JB:");
  // An empty message (end == start + 2) still counts; anything less would make the length below
  // wrap around.
  if (start == std::string::npos || end == std::string::npos || end < start + 2) {
    return std::nullopt;
  }
  return line.substr(start + 2, end - start - 2);
}

std::vector<std::string> collect(const RecordingLogger& logger, const std::string& component,
                                 const std::string& function, bool with_level) {
  std::vector<std::string> messages;
  for (const auto& entry : logger.entries()) {
    std::optional<std::string> message = messageOf(entry.line, component, function);
    if (!message) continue;
    messages.push_back(with_level ? LabelingLogger::get_severity_str(entry.level) + " " + *message
                                  : std::move(*message));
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

std::vector<LoggedMessage> LoggedMessagesIn(const RecordingLogger& logger,
                                            const std::string& component,
                                            std::initializer_list<std::string> functions) {
  std::vector<LoggedMessage> messages;
  for (const auto& entry : logger.entries()) {
    for (const std::string& function : functions) {
      if (std::optional<std::string> message = messageOf(entry.line, component, function)) {
        messages.push_back({function, std::move(*message)});
        // A line is taken once, even when its function is listed twice.
        break;
      }
    }
  }
  return messages;
}

}  // namespace jexobase::testing
