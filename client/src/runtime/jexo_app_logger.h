#pragma once

#include <memory>
#include <string>

#include "core/logger.h"

namespace jexobase {

class Manager;

// The logger that hands the library's log lines to the host's
// OnJexobaseLog: at once on a main-thread Context, otherwise on the next
// Heartbeat. Lines the Manager refuses (after its shutdown) are dropped, so
// the logger never throws. Safe from any thread.
class JexoAppLogger : public ILogger {
 public:
  // The Manager is not owned and must outlive the logger.
  explicit JexoAppLogger(Manager* manager);
  // The Manager is kept alive by the logger: for an owner that replaces its
  // Manager while another thread may still be writing a line through the
  // logger of the earlier one.
  explicit JexoAppLogger(std::shared_ptr<Manager> manager);

  void Log(std::shared_ptr<Context> const& ctx, std::string const& line,
           LogLevel const& level) override;

 private:
  std::shared_ptr<Manager> owned_;
  Manager* manager_;
};

}  // namespace jexobase
