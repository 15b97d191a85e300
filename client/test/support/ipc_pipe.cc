/*
 * Plays the hosts of two in-process IPC bundles. A heartbeat pops the frames each endpoint has
 * queued, records a copy, asks the receiving side's rule for a fate, and then delivers, drops,
 * corrupts or holds the bytes. The mutex guards the rules, the kept frames and the worker list,
 * and it is released before a rule or an endpoint is called.
 */
#include "support/ipc_pipe.h"

#include <optional>
#include <thread>

#include "support/heartbeat_pump.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::testing {

namespace {

using jexobox::util::WipeString;

// Field 31 with wire type 7, which no parser accepts.
constexpr char kUnparseablePayload[] = "\xff\xff";

// Overwrites the bytes before clear, which would free the buffers with their contents still in
// them.
void wipeAll(std::vector<std::string>& frames) {
  for (std::string& bytes : frames) WipeString(&bytes);
  frames.clear();
}

}  // namespace

IpcPipe::FrameRule IpcPipe::NextOfType(RpcType type, Fate fate, int count) {
  // The count is shared because carry copies the rule for each frame. With count 1, the first
  // matching frame gets the fate and takes the count to 0; the next is carried.
  auto left = std::make_shared<int>(count);
  return [type, fate, left](const client::RPCFrame& frame) {
    if (frame.header().rpc_type() != static_cast<uint32_t>(type) || *left <= 0) {
      return Fate::kCarry;
    }
    --*left;
    return fate;
  };
}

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
  for (Side side : {kA, kB}) {
    wipeAll(held_[side]);
    wipeAll(carried_[side]);
  }
}

void IpcPipe::carry(Side from, Side to) {
  while (std::optional<std::string> bytes = bundle(from).Endpoint().PopMessageToSend()) {
    FrameRule rule;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the fate is known, so CarriedTo also shows frames that are then dropped,
      // held or corrupted.
      carried_[to].push_back(*bytes);
      // A copy, so that the rule runs unlocked and may itself call SetFrameRule.
      rule = rules_[to];
    }
    client::RPCFrame frame;
    // With no rule, or with bytes that do not parse, the frame goes on unchanged.
    const Fate fate = rule && frame.ParseFromString(*bytes) ? rule(frame) : Fate::kCarry;
    switch (fate) {
      case Fate::kCarry:
        deliver(to, *bytes);
        break;
      case Fate::kDrop:
        WipeString(&*bytes);
        break;
      case Fate::kCorrupt:
        WipeString(&*bytes);
        frame.mutable_message()->set_payload(kUnparseablePayload);
        *bytes = frame.SerializeAsString();
        deliver(to, *bytes);
        break;
      case Fate::kHold: {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_[to].push_back(std::move(*bytes));
        WipeString(&*bytes);
        break;
      }
    }
    // The parsed frame has its own copy of the payload, apart from the bytes wiped above.
    WipeString(frame.mutable_message()->mutable_payload());
  }
}

void IpcPipe::deliver(Side to, std::string& bytes) {
  bundle(to).Endpoint().InboundMessage(std::move(bytes));
  // A short string is copied by the move, not handed over.
  WipeString(&bytes);
}

void IpcPipe::Heartbeat() {
  carry(kA, kB);
  // A to B goes first, so an answer B queues while handling a request returns in the same
  // heartbeat. One from a worker thread may need a later heartbeat.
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
  SetFrameRule(side, [](const client::RPCFrame&) { return Fate::kDrop; });
}

void IpcPipe::SetFrameRule(Side side, FrameRule rule) {
  const std::lock_guard<std::mutex> lock(mutex_);
  rules_[side] = std::move(rule);
}

size_t IpcPipe::ReleaseHeld(Side side) {
  std::vector<std::string> held;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that delivery runs unlocked. The frames do not pass the rule again, so one
    // that still holds this type cannot catch them twice.
    held.swap(held_[side]);
  }
  for (std::string& bytes : held) deliver(side, bytes);
  return held.size();
}

void IpcPipe::Inject(Side side, std::string bytes) {
  // Goes past the frame rule and is not recorded in CarriedTo.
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
