#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ipc/ipc.h"

namespace jexobase {

// What the service holds for one peer: its bundle, its place in the order
// the bundles were made (a count, not a time: bundles made while the clock
// stands still, or within one tick of a coarse one, are still told apart),
// and when the peer last showed a sign of life (a frame in, a request of its
// own in hand), in nanoseconds of the service clock's monotonic time.
struct PeerEntry {
  std::unique_ptr<IPC> ipc;
  std::uint64_t made = 0;
  std::int64_t last_active = 0;
  // Frames the host handed in for this bundle that wait for its next call
  // on a thread of its own: work in hand, however long the host takes.
  std::size_t frames_waiting = 0;
  // How often the bundle let its waiting frames go: a frame counted in an
  // earlier round waits in it no more.
  std::uint64_t wait_round = 0;
};

// Where a frame handed in waits: the bundle that counted it (its `made`; 0
// for none) and that bundle's wait round then.
struct FrameWait {
  std::uint64_t bundle = 0;
  std::uint64_t round = 0;
};

// The service's peers, by the host's number for each.
using PeerEntries = std::unordered_map<std::uint64_t, PeerEntry>;

}  // namespace jexobase
