#include "support/fake_curly_host.h"

#include <utility>

namespace jexobase::testing {

FakeCurlyHost::FakeCurlyHost(ILogger* logger, std::shared_ptr<HostGate> host_calls)
    : curly_(logger != nullptr ? logger : &noop_) {
  web_.Bind(curly_.Init(&web_, std::move(host_calls)));
}

FakeCurlyHost::~FakeCurlyHost() { web_.Stop(); }

}  // namespace jexobase::testing
