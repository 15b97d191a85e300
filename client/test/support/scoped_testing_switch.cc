#include "support/scoped_testing_switch.h"

#include "util/build_switches.h"

namespace jexobase::testing {

ScopedTestingSwitch::ScopedTestingSwitch(bool on) : was_testing_(getIsTesting()) {
  setIsTesting(on);
}

ScopedTestingSwitch::~ScopedTestingSwitch() { setIsTesting(was_testing_); }

}  // namespace jexobase::testing
