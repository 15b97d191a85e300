#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace jexobase::testing {

// Runs `call` on the calling thread (a host's main thread, say, calling
// Uninit) and reports whether it returned within `bound`. When it has not by
// then, `unblock` runs once on a watchdog thread (typically: let the host's
// answers through), so that a call that would wait for ever still returns
// and the test fails instead of hanging. The bound only turns a hang into a
// failure; it measures nothing.
bool ReturnsWithin(std::chrono::milliseconds bound, const std::function<void()>& call,
                   const std::function<void()>& unblock);

class ServiceTestHost;

// Heartbeats `host`'s service without handing over any web answer until its
// web service has received `count` HTTP requests in all: work left waiting
// for the key server, as while the host's main thread is busy elsewhere.
bool HeartbeatUntilRequests(ServiceTestHost& host, std::size_t count);

}  // namespace jexobase::testing
