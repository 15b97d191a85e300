#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "facade/jexo_app_adapter.h"

namespace jexobase::testing {

// The host adapter, telling its host what library threads wait on it for:
// how many events they queued for the next Pump. A host that must know
// whether a Heartbeat carried anything asks TakeQueued after it pumps.
class CountingJexoAppAdapter : public JexoAppAdapter {
 public:
  using JexoAppAdapter::JexoAppAdapter;

  void addEvent(const std::shared_ptr<JexoAppEvent>& event) override {
    queued_.fetch_add(1);
    JexoAppAdapter::addEvent(event);
  }

  // How many events were queued since the last call.
  std::size_t TakeQueued() { return queued_.exchange(0); }

 private:
  std::atomic<std::size_t> queued_{0};
};

}  // namespace jexobase::testing
