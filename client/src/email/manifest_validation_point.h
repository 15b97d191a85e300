#pragma once

#include <cstdint>
#include <string>

namespace jexobase {

// The step at which an e-mail manifest is validated.
enum class ManifestValidationPoint : std::uint64_t {
  CREATE_MANIFEST = 1,
  DOCTOR = 2,
  DECRYPT = 3,
};

std::string to_string(ManifestValidationPoint const& value);

}  // namespace jexobase
