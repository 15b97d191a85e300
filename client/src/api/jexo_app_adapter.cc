#include "api/jexo_app_adapter.h"

#include <utility>

#include "api/i_memory_store.h"
#include "api/memory_store_events.h"
#include "core/context.h"
#include "core/internal_error.h"
#include "core/require_main_thread.h"
#include "core/require_worker_thread.h"
#include "runtime/host_app_required.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeMemoryStoreGetTimeout = static_cast<InternalErrorExtendedCode>(111);

}  // namespace

JexoAppAdapter::JexoAppAdapter(IMemoryStore* memory_store) : memory_store_(memory_store) {}

JexoAppAdapter::~JexoAppAdapter() = default;

void JexoAppAdapter::addEvent(const std::shared_ptr<JexoAppEvent>& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(event);
}

void JexoAppAdapter::Pump(const std::shared_ptr<Context>& ctx) {
  RequireMainThread(*ctx, "Pump", __LINE__);
  std::vector<std::shared_ptr<JexoAppEvent>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(queue_);
  }
  // Delivered without the lock, so that host callbacks may call back in.
  for (const auto& event : taken) {
    event->Pump();
  }
}

void JexoAppAdapter::MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    const std::vector<uint8_t>& value) {
  auto event = std::make_shared<MemoryStoreSetEvent>(memory_store_, key, value);
  if (ctx->IsMainThread()) {
    event->Pump();
    return;
  }
  addEvent(event);
}

void JexoAppAdapter::MemoryStoreDelete(const std::shared_ptr<Context>& ctx,
                                       const std::string& key) {
  auto event = std::make_shared<MemoryStoreDeleteEvent>(memory_store_, key);
  if (ctx->IsMainThread()) {
    event->Pump();
    return;
  }
  addEvent(event);
}

bool JexoAppAdapter::MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    std::vector<uint8_t>* out,
                                    const std::optional<ShutdownMeetingMapKey>& meeting) {
  if (ctx->IsMainThread()) {
    return hostAppRequired(memory_store_, "MemoryStoreGet", "memory store").GetMemoryKV(key, out);
  }
  RequireWorkerThread(*ctx, "MemoryStoreGet", __LINE__);
  auto event = std::make_shared<MemoryStoreGetEvent>(memory_store_, key, meeting);
  std::future<bool> answer = event->Future();
  addEvent(event);
  if (!event->WaitFor(answer, kEventTimeoutJA)) {
    // The event stays queued; a later delivery fills only its own buffer.
    throw InternalError(1, "MemoryStoreGet timed out", kExtCodeMemoryStoreGetTimeout);
  }
  const bool found = answer.get();
  *out = event->value();
  return found;
}

}  // namespace jexobase
