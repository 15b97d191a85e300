#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/shutdown_meeting_map_key.h"

namespace jexobase {

class Context;
class IMemoryStore;
class JexoAppEvent;

// Carries the library's calls into the host's callback objects. The host
// takes them only on its main thread: a call made on a main-thread context
// reaches the host at once, any other is queued as an event that Pump
// delivers, in order, on the next Heartbeat.
class JexoAppAdapter {
 public:
  // The memory store is the host's and is not owned.
  explicit JexoAppAdapter(IMemoryStore* memory_store);
  virtual ~JexoAppAdapter();
  JexoAppAdapter(const JexoAppAdapter&) = delete;
  JexoAppAdapter& operator=(const JexoAppAdapter&) = delete;

  // Appends to the queue; any thread.
  virtual void addEvent(const std::shared_ptr<JexoAppEvent>& event);
  // Hands every queued event to the host, first queued first; main thread
  // only. An event that throws ends the batch: its exception leaves Pump and
  // the rest of the batch is dropped.
  virtual void Pump(const std::shared_ptr<Context>& ctx);

  // Neither waits for the host.
  virtual void MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              const std::vector<uint8_t>& value);
  virtual void MemoryStoreDelete(const std::shared_ptr<Context>& ctx, const std::string& key);
  // Whether the host has the key, its bytes in *out. On a worker it waits for
  // the host's answer at most kEventTimeoutJA, then throws InternalError 1/111
  // "MemoryStoreGet timed out" and leaves *out alone; on any thread kind but
  // main and worker it throws 1/65.
  virtual bool MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              std::vector<uint8_t>* out,
                              const std::optional<ShutdownMeetingMapKey>& meeting);

  static constexpr std::chrono::seconds kEventTimeoutJA{20};

 private:
  std::mutex mutex_;
  IMemoryStore* memory_store_;
  std::vector<std::shared_ptr<JexoAppEvent>> queue_;
};

}  // namespace jexobase
