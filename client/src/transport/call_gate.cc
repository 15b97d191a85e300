#include "transport/call_gate.h"

namespace jexobase {

CallGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(gate_->mutex_);
  --gate_->inside_;
  gate_->idle_.notify_all();
}

CallGate::Pass CallGate::Enter() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return Pass(nullptr);
  ++inside_;
  return Pass(this);
}

void CallGate::Open() {
  const std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

void CallGate::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = false;
  idle_.wait(lock, [this] { return inside_ == 0; });
}

}  // namespace jexobase
