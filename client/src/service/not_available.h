#pragma once

#include <string>

namespace jexobase {

// The message of work that this version of the service does not do yet
// (a stand-in's failure, always with code 1): `name`, ": " and one fixed text.
std::string notAvailableText(const std::string& name);

}  // namespace jexobase
