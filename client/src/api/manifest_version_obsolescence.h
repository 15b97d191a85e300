#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// Whether the manifest version of a message is still accepted.
enum class ManifestVersionObsolescence : std::int32_t {
  OKAY = 0,
  OBSOLETE = 1,
};

}  // namespace jexobase::jxmail
