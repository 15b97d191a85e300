#pragma once

#include <exception>
#include <string>

namespace jexobase {

struct TaskInput;

// A task stopped by a failure tells the host, as an error, what failed and
// why: "<what> failed: <why>", where `what` names the task, and the step
// of it when the failure's own text does not say which step it was.
void LogTaskFailure(const TaskInput& input, const std::string& what, const std::exception& e);

}  // namespace jexobase
