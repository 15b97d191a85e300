#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace jexobase::testing {

// Makes the process's local time UTC for as long as it lives, so that a row
// can compare the local times log lines show; puts back the zone it found.
class UtcTimeZone {
 public:
  UtcTimeZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  UtcTimeZone(UtcTimeZone const&) = delete;
  UtcTimeZone& operator=(UtcTimeZone const&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace jexobase::testing
