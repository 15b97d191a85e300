#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/labeling_logger.h"
#include "meeting/i_meeting_value_setter.h"

namespace jexobase {

class IClock;
class IJexoAppAdapter;
class IJexoMeetingApp;

// The setter of every meeting: a confirmed write blocks its worker until the
// host has reported back exactly the bytes written (same meeting, key and
// value) or the value's time-out has passed on the clock, and then throws
// SetMeetingValueException. Shutdown fails the waiting writes and every
// later confirmed one; the Async forms never wait and ignore shut-down.
class AckingMeetingValueSetter : public IMeetingValueSetter, public LabelingLogger {
 public:
  static constexpr char kShutdownError[] = "AckingMeetingValueSetter::Shutdown called";

  // None is owned; all must outlive the setter.
  AckingMeetingValueSetter(IJexoMeetingApp* app, IJexoAppAdapter* ja, IClock* clock,
                           ILogger* logger);

  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& me, const std::string& key,
                       const std::vector<std::uint8_t>& value) override;
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& me, const std::string& key,
                       const std::vector<std::uint8_t>& value,
                       const std::vector<std::uint8_t>& old_value,
                       std::int64_t timeout_seconds) override;
  // Worker threads only (InternalError 1/65); the same meeting, key and
  // bytes written twice at once is InternalError 1/89.
  void SetMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                        const MeetingParticipant& me,
                        const std::vector<OutboundMeetingValue>& values) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const MeetingParticipant& me, const std::string& key,
                            const std::vector<std::uint8_t>& value,
                            const std::vector<std::uint8_t>& old_value) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const MeetingParticipant& me, const std::string& key,
                            const std::vector<std::uint8_t>& value) override;
  void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) override;
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::string& key,
                             const std::vector<std::uint8_t>& value) override;
  void Shutdown() override;
  bool IsShutdown() override;

 private:
  // The outcome of one waiting value, settled at most once under mutex_.
  struct Ack {
    enum class State { kWaiting, kConfirmed, kFailed };
    State state = State::kWaiting;
    std::string error;
  };

  // False when a value was not confirmed in time or shut-down intervened.
  bool setMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                        const MeetingParticipant& me,
                        const std::vector<OutboundMeetingValue>& values);

  std::mutex mutex_;
  std::condition_variable settled_;
  IJexoMeetingApp* app_;
  IJexoAppAdapter* ja_;
  IClock* clock_;
  // Points into the waiting calls' own lists; a call removes its entries
  // before it returns, so no entry outlives its Ack.
  std::unordered_map<std::string, Ack*> waiters_;
  const std::int64_t default_timeout_ = OutboundMeetingValue::kDefaultTimeoutSeconds;
  bool shutdown_ = false;
};

}  // namespace jexobase
