/*
 * Connects a meeting facade to the recording host objects and reads back what it logged. Lines
 * come either from the installed logger, which needs RecordLines first, or from the host app's own
 * record.
 */
#include "support/facade_host.h"

#include <utility>

#include "api/jexobase.h"
#include "core/forwarding_logger.h"
#include "support/logged_messages.h"

namespace jexobase::testing {

bool FacadeHost::Init(IJexobase& jexobase) { return jexobase.Init(&app, &secrets, &memory); }

void FacadeHost::RecordLines(Jexobase& jexobase) {
  // The facade owns the logger it is given; the lines stay with the host.
  auto logger = std::make_unique<ForwardingLogger>();
  // `lines` is shared, so the recorded text outlives the facade's logger.
  logger->Install(lines);
  jexobase.setLogger(std::move(logger));
}

std::vector<std::string> FacadeHost::Lines(const std::string& component,
                                           const std::string& function) const {
  return LoggedLevelsAndMessages(*lines, component, function);
}

std::vector<std::string> FacadeHost::HostLines(const std::string& component,
                                               const std::string& function) const {
  // Replayed into a recorder so that both sources go through the same filter.
  RecordingLogger host_lines;
  for (const LogLine& line : app.Logs()) host_lines.Log(nullptr, line.line, line.level);
  return LoggedLevelsAndMessages(host_lines, component, function);
}

}  // namespace jexobase::testing
