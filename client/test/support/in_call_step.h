#pragma once

#include <functional>

namespace jexobase::phone {
class Call;
}

namespace jexobase::testing {

// Runs `step`, which calls methods of `call`, as one step of that call
// (Call::InTurn), as the phone runner runs each of them: at once on this
// thread, for no step of the call may be under way, handing on what it
// throws.
void InCallStep(phone::Call& call, const std::function<void()>& step);

}  // namespace jexobase::testing
