#pragma once

#include <functional>
#include <string>

#include "support/fake_web_service.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Runs `work`, whose last exchange with `web` is one the host leaves
// unanswered (FakeWebService::LeaveUnanswered): the work must wait for that
// answer on `clock`, the library's own (ScopedSystemClock), and end once the clock has
// moved by the layer's bound, not before, with an error that says it timed
// out (AsyncValueTimeoutError's text, perhaps under a caller's prefix); no
// request follows it, and the host has been told to drop it. The answer
// then handed in late reaches nobody. Returns the request's id.
std::string ExpectExchangeTimesOut(ManualClock& clock, FakeWebService& web,
                                   const std::function<void()>& work);

}  // namespace jexobase::testing
