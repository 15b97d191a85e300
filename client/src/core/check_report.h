#pragma once

#include <string>

namespace jexobase {

// Where the test builds' checks tell of a failure (a lock taken out of its
// order, a host wait with a mutex held, a frame past its object's gate, a
// wait outside the request's context, a host task for a peer's shadow, a
// departed participant boxed a later key): each check's failure is one line
// of its own text, by default on standard error; a test program installs a
// report that fails the running test, whichever thread found it.
using CheckReport = void (*)(const std::string& failure);

// Tells the installed report of `failure`.
void ReportFailedCheck(const std::string& failure);

// Installs `report`, returning the one it replaces; null restores the
// default.
CheckReport SetCheckReport(CheckReport report);

}  // namespace jexobase
