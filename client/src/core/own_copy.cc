#include "core/own_copy.h"

#include <stdexcept>

namespace jexobase {

std::exception_ptr OwnCopyOf(const std::exception_ptr& error) {
  if (error == nullptr) return error;
  try {
    std::rethrow_exception(error);
  } catch (const OwnCopyable& copyable) {
    std::exception_ptr copy = copyable.OwnCopy();
    return copy != nullptr ? copy : error;
  } catch (const std::runtime_error& standard) {
    // A plain runtime error is what a peer's error of that kind comes back
    // as: it is copied as its own class.
    if (typeid(standard) == typeid(std::runtime_error)) {
      return std::make_exception_ptr(std::runtime_error(std::string(standard.what())));
    }
  } catch (...) {
  }
  return error;
}

}  // namespace jexobase
