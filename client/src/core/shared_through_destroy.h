#pragma once

#include <memory>

namespace jexobase {

// The shared form of an entry object: its last release goes through the
// object's destroy function, so that a release from inside a host callback
// waits for the outermost public call, as a destroy does.
// Null for a null object, or when the count cannot be made (the object is
// then destroyed).
template <typename Interface>
std::shared_ptr<Interface> SharedThroughDestroy(Interface* object, void (*destroy)(Interface*)) {
  if (object == nullptr) return nullptr;
  try {
    return std::shared_ptr<Interface>(object, destroy);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace jexobase
