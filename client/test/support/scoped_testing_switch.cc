#include "support/scoped_testing_switch.h"

#include "util/build_switches.h"

namespace jexobase::testing {

ScopedTestingSwitch::ScopedTestingSwitch() : was_testing_(getIsTesting()) { setIsTesting(true); }

ScopedTestingSwitch::~ScopedTestingSwitch() { setIsTesting(was_testing_); }

}  // namespace jexobase::testing
