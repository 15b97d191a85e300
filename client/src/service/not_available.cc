/*
 * Joins a name and a fixed text: "RotatePUK: not available in this version of the service".
 */
#include "service/not_available.h"

namespace jexobase {

std::string notAvailableText(const std::string& name) {
  return name + ": not available in this version of the service";
}

}  // namespace jexobase
