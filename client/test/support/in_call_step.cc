/*
 * Passes a step to Call::InTurn and insists that it ran before InTurn returned.
 */
#include "support/in_call_step.h"

#include <exception>
#include <stdexcept>

#include "phone/call.h"

namespace jexobase::testing {

void InCallStep(phone::Call& call, const std::function<void()>& step) {
  bool ran = false;
  std::exception_ptr thrown;
  call.InTurn([&] {
    ran = true;
    // Caught here so that the step's exception does not unwind through InTurn.
    try {
      step();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  if (!ran) throw std::logic_error("a step of the call was under way: the step was queued");
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace jexobase::testing
