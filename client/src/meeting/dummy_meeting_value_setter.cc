/*
 * Funnels every write, whatever its form, into SetMeetingValuesAsync, which passes the batch to
 * HandMeetingValuesToHost. The single-value forms first wrap their arguments in a one-element
 * list, so the plain and Async names take the same path here. No state changes after construction,
 * so no call depends on an earlier one, and a write after Shutdown is handed over like one before
 * it.
 */
#include "meeting/dummy_meeting_value_setter.h"

#include "meeting/hand_meeting_values_to_host.h"

namespace jexobase {

// Neither pointer is checked here; `ja` must be non-null by the first write, which dereferences
// it, while `app` is passed on as a pointer.
DummyMeetingValueSetter::DummyMeetingValueSetter(IJexoMeetingApp* app, IJexoAppAdapter* ja)
    : app_(app), ja_(ja) {}

void DummyMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc, const MeetingParticipant& me,
                                              const std::string& key,
                                              const std::vector<std::uint8_t>& value) {
  SetMeetingValuesAsync(ctx, desc, me, {OutboundMeetingValue(key, value)});
}

void DummyMeetingValueSetter::SetMeetingValue(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc, const MeetingParticipant& me,
                                              const std::string& key,
                                              const std::vector<std::uint8_t>& value,
                                              const std::vector<std::uint8_t>& old_value,
                                              std::int64_t timeout_seconds) {
  // The timeout travels inside the value as data: nothing in this class measures it, and zero or a
  // negative number goes on unchecked.
  SetMeetingValuesAsync(ctx, desc, me,
                        {OutboundMeetingValue(key, value, old_value, timeout_seconds)});
}

void DummyMeetingValueSetter::SetMeetingValues(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc,
                                               const MeetingParticipant& me,
                                               const std::vector<OutboundMeetingValue>& values) {
  // The list goes on whole and in the caller's order, even when empty: three values make one call,
  // not three.
  SetMeetingValuesAsync(ctx, desc, me, values);
}

void DummyMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                   const MeetingDesc& desc,
                                                   const MeetingParticipant& me,
                                                   const std::string& key,
                                                   const std::vector<std::uint8_t>& value,
                                                   const std::vector<std::uint8_t>& old_value) {
  // This form takes no timeout, so the default is named to reach the constructor that carries
  // `old_value`.
  SetMeetingValuesAsync(
      ctx, desc, me,
      {OutboundMeetingValue(key, value, old_value, OutboundMeetingValue::kDefaultTimeoutSeconds)});
}

void DummyMeetingValueSetter::SetMeetingValueAsync(const std::shared_ptr<Context>& ctx,
                                                   const MeetingDesc& desc,
                                                   const MeetingParticipant& me,
                                                   const std::string& key,
                                                   const std::vector<std::uint8_t>& value) {
  SetMeetingValuesAsync(ctx, desc, me, {OutboundMeetingValue(key, value)});
}

void DummyMeetingValueSetter::SetMeetingValuesAsync(
    const std::shared_ptr<Context>& ctx, const MeetingDesc& desc, const MeetingParticipant& me,
    const std::vector<OutboundMeetingValue>& values) {
  // All six write methods end here, so a change to this call affects each of them.
  HandMeetingValuesToHost(*ja_, app_, ctx, desc, me, values);
}

// No write waits for its echo, so there is nothing to match or wake.
void DummyMeetingValueSetter::OnMeetingValueChanged(const std::shared_ptr<Context>&,
                                                    const MeetingDesc&, const std::string&,
                                                    const std::vector<std::uint8_t>&) {}

void DummyMeetingValueSetter::Shutdown() {}

bool DummyMeetingValueSetter::IsShutdown() { return false; }

}  // namespace jexobase
