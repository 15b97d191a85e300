#pragma once

#include <memory>

#include "core/host_gate.h"
#include "core/logger.h"
#include "support/fake_web_service.h"
#include "transport/curly.h"

namespace jexobase::testing {

// A request layer bound to a fake host, taken down in the one safe order:
// the host stops answering, then the layer goes (a cancellation may still
// send it a cancel frame until then), then the host.
class FakeCurlyHost {
 public:
  // Without a logger the layer's lines are dropped. With `host_calls` every
  // frame passes that gate, as the frames of an entry object pass its own.
  explicit FakeCurlyHost(ILogger* logger = nullptr, std::shared_ptr<HostGate> host_calls = nullptr);
  ~FakeCurlyHost();

  Curly& curly() { return curly_; }
  FakeWebService& web() { return web_; }

 private:
  NoopLogger noop_;
  FakeWebService web_;
  Curly curly_;
};

}  // namespace jexobase::testing
