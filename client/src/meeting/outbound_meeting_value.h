#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace jexobase {

// One value of a batch of meeting-value writes. An empty old value makes a
// plain set; any other makes a compare-and-set against it. The time-out, in
// seconds, bounds how long a confirmed write waits for this value's echo.
class OutboundMeetingValue {
 public:
  static constexpr std::int64_t kDefaultTimeoutSeconds = 20;

  OutboundMeetingValue(std::string key, std::vector<std::uint8_t> value)
      : key_(std::move(key)), value_(std::move(value)) {}
  OutboundMeetingValue(std::string key, std::vector<std::uint8_t> value,
                       std::vector<std::uint8_t> old_value, std::int64_t timeout)
      : key_(std::move(key)),
        value_(std::move(value)),
        old_value_(std::move(old_value)),
        timeout_(timeout) {}

  std::string get_key() const { return key_; }
  // Without the version byte: the adapter adds it.
  std::vector<std::uint8_t> get_value() const { return value_; }
  std::vector<std::uint8_t> get_old_value() const { return old_value_; }
  std::int64_t get_timeout() const { return timeout_; }

 private:
  std::string key_;
  std::vector<std::uint8_t> value_;
  std::vector<std::uint8_t> old_value_;
  std::int64_t timeout_ = kDefaultTimeoutSeconds;
};

}  // namespace jexobase
