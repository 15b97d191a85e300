#include "support/ipc_pipe.h"

#include <optional>
#include <thread>

#include "support/heartbeat_pump.h"

namespace jexobase::testing {

IpcPipe::IpcPipe() {
  bundles_[kA] = std::make_unique<IPC>("A", clock_, &loggers_[kA]);
  bundles_[kB] = std::make_unique<IPC>("B", clock_, &loggers_[kB]);
}

IpcPipe::~IpcPipe() {
  // No request starts a thread once the endpoints are shut down; the threads
  // still running answer through their bundle, which outlives them.
  a().Shutdown();
  b().Shutdown();
  std::vector<std::thread> workers;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

void IpcPipe::carry(Side from, Side to) {
  while (std::optional<std::string> bytes = bundle(from).Endpoint().PopMessageToSend()) {
    bool silent = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      carried_[to].push_back(*bytes);
      silent = silent_[to];
    }
    if (!silent) bundle(to).Endpoint().InboundMessage(std::move(*bytes));
  }
}

void IpcPipe::Heartbeat() {
  carry(kA, kB);
  carry(kB, kA);
  a().Client().CheckForTimeouts();
  b().Client().CheckForTimeouts();
}

void IpcPipe::AdvanceAndHeartbeat(std::chrono::nanoseconds step) {
  clock_.Advance(step);
  Heartbeat();
}

bool IpcPipe::PumpUntil(const std::function<bool()>& done) {
  return HeartbeatPump([this] { Heartbeat(); }).PumpUntil(done);
}

void IpcPipe::Silence(Side side) {
  const std::lock_guard<std::mutex> lock(mutex_);
  silent_[side] = true;
}

void IpcPipe::Inject(Side side, std::string bytes) {
  bundle(side).Endpoint().InboundMessage(std::move(bytes));
}

std::vector<std::string> IpcPipe::CarriedTo(Side side) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return carried_[side];
}

void IpcPipe::startWorker(std::function<void()> work) {
  const std::lock_guard<std::mutex> lock(mutex_);
  workers_.emplace_back(std::move(work));
}

}  // namespace jexobase::testing
