/*
 * Declares a meeting value setter that holds two borrowed pointers and no record of its writes.
 * Callers may use any write form of the interface; the batch form does the work for the others.
 * None of them returns a result, so a caller learns nothing about the outcome from the return.
 */
#pragma once

#include "meeting/i_meeting_value_setter.h"

namespace jexobase {

// Forward declarations are enough here, as the class only stores pointers to these types.
class IJexoAppAdapter;
class IJexoMeetingApp;

// The non-waiting setter: every form hands its values to the host adapter
// and returns; echoes and shut-down are ignored.
class DummyMeetingValueSetter : public IMeetingValueSetter {
 public:
  // Neither is owned; both must outlive the setter.
  DummyMeetingValueSetter(IJexoMeetingApp* app, IJexoAppAdapter* ja);

  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& me, const std::string& key,
                       const std::vector<std::uint8_t>& value) override;
  // Returns without waiting for `timeout_seconds` to pass; the number is only handed on with the
  // value.
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const MeetingParticipant& me, const std::string& key,
                       const std::vector<std::uint8_t>& value,
                       const std::vector<std::uint8_t>& old_value,
                       std::int64_t timeout_seconds) override;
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
  // The other write forms call this virtual method, so a subclass that overrides it redirects them
  // too.
  void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) override;
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::string& key,
                             const std::vector<std::uint8_t>& value) override;
  void Shutdown() override;
  // Stays false even after Shutdown, so it can't tell a caller whether Shutdown was called.
  bool IsShutdown() override;

 private:
  IJexoMeetingApp* app_;
  // Dereferenced on every write, so it must still be alive at the last one.
  IJexoAppAdapter* ja_;
};

}  // namespace jexobase
