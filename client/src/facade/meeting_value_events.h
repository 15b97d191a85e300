#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "facade/meeting_event.h"
#include "facade/pending_host_answer.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class IJexoMeetingApp;

// Holds the versioned bytes; a non-empty old value picks the host's
// compare-and-set form.
class SetMeetingValueEvent : public MeetingEvent {
 public:
  SetMeetingValueEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key, std::string value_key,
                       std::vector<uint8_t> value, std::vector<uint8_t> old_value);
  void Pump() override;
  std::string GetType() const override { return "SetMeetingValueEvent"; }
  std::string Printf() const override { return describe(value_key_); }

 private:
  std::string value_key_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> old_value_;
};

class DeleteMeetingValueEvent : public MeetingEvent {
 public:
  DeleteMeetingValueEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key, std::string value_key);
  void Pump() override;
  std::string GetType() const override { return "DeleteMeetingValueEvent"; }
  std::string Printf() const override { return describe(value_key_); }

 private:
  std::string value_key_;
};

class DeleteMeetingValuesEvent : public MeetingEvent {
 public:
  DeleteMeetingValuesEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                           std::vector<std::string> value_keys);
  void Pump() override;
  std::string GetType() const override { return "DeleteMeetingValuesEvent"; }
  std::string Printf() const override;

 private:
  std::vector<std::string> value_keys_;
};

// A read a worker waits on. The host's answer, or what the host threw, goes
// to the waiter; the shutdown of its instance stops it.
class GetMeetingValuesEvent : public MeetingEvent {
 public:
  using Values = std::vector<std::vector<uint8_t>>;

  GetMeetingValuesEvent(IJexoMeetingApp* app, ShutdownMeetingMapKey key,
                        std::vector<std::string> value_keys);
  void Pump() override;
  bool ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all) override;
  std::string GetType() const override { return "GetMeetingValuesEvent"; }
  std::string Printf() const override;

  PendingHostAnswer<Values>& answer() { return answer_; }

 private:
  PendingHostAnswer<Values> answer_;
  std::vector<std::string> value_keys_;
};

}  // namespace jexobase
