#pragma once

#include <string>

namespace jexobase::testing {

// The report of every test program for a box sealed for a participant the
// host reported gone, of a key made after the report
// (meeting/departure_box_check.h): the running test fails, whichever thread
// sealed it.
void FailRunningTestOnDepartureBox(const std::string& box);

}  // namespace jexobase::testing
