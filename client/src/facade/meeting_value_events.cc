#include "facade/meeting_value_events.h"

#include <utility>

#include "api/i_jexo_meeting_app.h"

namespace jexobase {
namespace {

std::string keyCount(std::vector<std::string> const& keys) {
  return std::to_string(keys.size()) + " key(s)";
}

}  // namespace

SetMeetingValueEvent::SetMeetingValueEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                           std::string value_key, std::vector<uint8_t> value,
                                           std::vector<uint8_t> old_value)
    : MeetingEvent(app, std::move(key)),
      value_key_(std::move(value_key)),
      value_(std::move(value)),
      old_value_(std::move(old_value)) {}

void SetMeetingValueEvent::Pump() {
  if (old_value_.empty()) {
    app().SetMeetingValue(value_key_, value_);
  } else {
    app().SetMeetingValue(value_key_, value_, old_value_);
  }
}

DeleteMeetingValueEvent::DeleteMeetingValueEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                                 std::string value_key)
    : MeetingEvent(app, std::move(key)), value_key_(std::move(value_key)) {}

void DeleteMeetingValueEvent::Pump() { app().DeleteMeetingValue(value_key_); }

DeleteMeetingValuesEvent::DeleteMeetingValuesEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                                   std::vector<std::string> value_keys)
    : MeetingEvent(app, std::move(key)), value_keys_(std::move(value_keys)) {}

void DeleteMeetingValuesEvent::Pump() { app().DeleteMeetingValues(value_keys_); }

std::string DeleteMeetingValuesEvent::Printf() const { return describe(keyCount(value_keys_)); }

GetMeetingValuesEvent::GetMeetingValuesEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                                             std::vector<std::string> value_keys)
    : MeetingEvent(app, std::move(key)), value_keys_(std::move(value_keys)) {}

void GetMeetingValuesEvent::Pump() {
  answer_.AnswerFrom([this] { return app().GetMeetingValues(value_keys_); });
}

bool GetMeetingValuesEvent::ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all) {
  if (!isShutDownBy(key, all)) return false;
  answer_.Stop("GetMeetingValues");
  return true;
}

std::string GetMeetingValuesEvent::Printf() const { return describe(keyCount(value_keys_)); }

}  // namespace jexobase
