#include "facade/memory_store_events.h"

#include <utility>

#include "api/i_memory_store.h"
#include "runtime/host_app_required.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
namespace {

IMemoryStore& memoryStore(IMemoryStore* store, JexoAppEvent const& event) {
  return hostAppRequired(store, event.GetType(), "memory store");
}

void wipe(std::vector<uint8_t>& bytes) { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace

MemoryStoreSetEvent::MemoryStoreSetEvent(IMemoryStore* memory_store, std::string key,
                                         std::vector<uint8_t> value)
    : memory_store_(memory_store), key_(std::move(key)), value_(std::move(value)) {}

MemoryStoreSetEvent::~MemoryStoreSetEvent() { wipe(value_); }

void MemoryStoreSetEvent::Pump() { memoryStore(memory_store_, *this).SetMemoryKV(key_, value_); }

MemoryStoreDeleteEvent::MemoryStoreDeleteEvent(IMemoryStore* memory_store, std::string key)
    : memory_store_(memory_store), key_(std::move(key)) {}

void MemoryStoreDeleteEvent::Pump() { memoryStore(memory_store_, *this).DeleteMemoryKV(key_); }

MemoryStoreGetEvent::MemoryStoreGetEvent(IMemoryStore* memory_store, std::string key,
                                         std::optional<ShutdownMeetingMapKey> meeting)
    : memory_store_(memory_store), key_(std::move(key)), meeting_(std::move(meeting)) {}

MemoryStoreGetEvent::~MemoryStoreGetEvent() { wipe(value_); }

void MemoryStoreGetEvent::Pump() {
  bool found = false;
  try {
    found = memoryStore(memory_store_, *this).GetMemoryKV(key_, &value_);
  } catch (...) {
    // The worker fails at once with the host's error; the host's caller,
    // Heartbeat, hears of it too.
    answer_.Fail(std::current_exception());
    throw;
  }
  answer_.Answer(found);
}

bool MemoryStoreGetEvent::ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all) {
  if (!all && !(meeting_ && *meeting_ == key)) return false;
  answer_.Stop("MemoryStoreGet");
  return true;
}

}  // namespace jexobase
