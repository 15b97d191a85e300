#include "phone/call_table.h"

#include <utility>

namespace jexobase::phone {

std::shared_ptr<Call> CallTable::Find(const std::string& session_id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = calls_.find(session_id);
  return it == calls_.end() ? nullptr : it->second;
}

bool CallTable::Start(const std::string& session_id, std::shared_ptr<Call> call) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_.emplace(session_id, std::move(call)).second;
}

std::optional<::phone::ParticipantKeyPack> CallTable::TakeQueued(const std::string& session_id,
                                                                 std::int64_t now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queued_.Take(session_id, now);
}

CallTable::Early CallTable::Queue(const std::string& session_id,
                                  const ::phone::ParticipantKeyPack& pkp, std::int64_t now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (calls_.contains(session_id)) return Early::kCallOn;
  return queued_.Put(session_id, pkp, now) ? Early::kQueued : Early::kSessionEnded;
}

std::shared_ptr<Call> CallTable::End(const std::string& session_id, std::int64_t now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  queued_.End(session_id, now);
  auto node = calls_.extract(session_id);
  return node.empty() ? nullptr : std::move(node.mapped());
}

std::vector<std::string> CallTable::SessionIDs() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> session_ids;
  for (const auto& entry : calls_) session_ids.push_back(entry.first);
  return session_ids;
}

void CallTable::Expire(std::int64_t now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  queued_.Expire(now);
}

void CallTable::ClearQueued() {
  const std::lock_guard<std::mutex> lock(mutex_);
  queued_.Clear();
}

std::size_t CallTable::QueuedCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queued_.Size();
}

std::size_t CallTable::EndedCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queued_.EndedCount();
}

}  // namespace jexobase::phone
