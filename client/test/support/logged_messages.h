#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/recording_logger.h"

namespace jexobase::testing {

// The messages of the lines that `component` (its class label) logged in
// `function`, in order: the text between "<component>::<function>:<line>: "
// and the closing " [JB:..." of each line.
std::vector<std::string> LoggedMessages(const RecordingLogger& logger, const std::string& component,
                                        const std::string& function);

// The same messages, each after its level letter and a space ("I ...",
// "D ..."), for tests where the level matters.
std::vector<std::string> LoggedLevelsAndMessages(const RecordingLogger& logger,
                                                 const std::string& component,
                                                 const std::string& function);

// One line's function and message.
struct LoggedMessage {
  std::string function;
  std::string message;
};

// The messages that `component` logged in any of `functions`, in the order
// they were logged, for tests where the order of lines of several functions
// matters.
std::vector<LoggedMessage> LoggedMessagesIn(const RecordingLogger& logger,
                                            const std::string& component,
                                            std::initializer_list<std::string> functions);

}  // namespace jexobase::testing
