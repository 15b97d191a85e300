#pragma once

#include <stdexcept>
#include <string>

#include "core/own_copy.h"

namespace jexobase::ipc_exim {

// A rebuilt plain std::exception: only its text came along.
class UntypedException : public WithOwnCopy<UntypedException, std::runtime_error> {
 public:
  explicit UntypedException(const std::string& message) : WithOwnCopy(message) {}
};

// A rebuilt exception of no known class. It carries nothing and derives from
// no standard exception, so only a catch-all handler catches it.
class UnknownException : public WithOwnCopy<UnknownException, OwnCopyable> {};

}  // namespace jexobase::ipc_exim
