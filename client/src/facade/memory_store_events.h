#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facade/jexo_app_event.h"
#include "facade/pending_host_answer.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {

class IMemoryStore;

// The three host memory-store calls as queued events. Values may be secrets
// (the device-secret cache keeps keys there), so the copies the events hold
// are wiped when they go.

class MemoryStoreSetEvent : public JexoAppEvent {
 public:
  MemoryStoreSetEvent(IMemoryStore* memory_store, std::string key, std::vector<uint8_t> value);
  ~MemoryStoreSetEvent() override;
  void Pump() override;
  std::string GetType() const override { return "MemoryStoreSetEvent"; }
  std::string Printf() const override { return GetType() + ": " + key_; }

 private:
  IMemoryStore* memory_store_;
  std::string key_;
  std::vector<uint8_t> value_;
};

class MemoryStoreDeleteEvent : public JexoAppEvent {
 public:
  MemoryStoreDeleteEvent(IMemoryStore* memory_store, std::string key);
  void Pump() override;
  std::string GetType() const override { return "MemoryStoreDeleteEvent"; }
  std::string Printf() const override { return GetType() + ": " + key_; }

 private:
  IMemoryStore* memory_store_;
  std::string key_;
};

// A read a worker waits on. The worker keeps its own reference, so the event
// outlives its delivery; an answer that comes after the worker gave up stays
// in the event's own buffer and goes with it.
class MemoryStoreGetEvent : public JexoAppEvent {
 public:
  MemoryStoreGetEvent(IMemoryStore* memory_store, std::string key,
                      std::optional<ShutdownMeetingMapKey> meeting);
  ~MemoryStoreGetEvent() override;
  // Asks the host and answers whether it had the key. What the host throws
  // is the worker's answer and also leaves Pump.
  void Pump() override;
  // Stops when the read was made for the instance `key`, or when `all`.
  bool ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all) override;
  std::string GetType() const override { return "MemoryStoreGetEvent"; }
  std::string Printf() const override { return GetType() + ": " + key_; }

  PendingHostAnswer<bool>& answer() { return answer_; }
  // The host's bytes; read only after the answer came.
  std::vector<uint8_t> const& value() const { return value_; }

 private:
  IMemoryStore* memory_store_;
  std::string key_;
  std::vector<uint8_t> value_;
  PendingHostAnswer<bool> answer_;
  std::optional<ShutdownMeetingMapKey> meeting_;
};

}  // namespace jexobase
