#pragma once

#include <exception>

namespace jexobase::testing_util {

// Whether the exception is of class E (or derives from it), checked on the
// exception itself: a copy caught by a base class would have lost its class.
template <typename E>
bool HoldsException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace jexobase::testing_util
