#pragma once

#include <string>

#include "voicemail/entity_type.h"

namespace jexobase {

// "E2E_USER", ...; "<unknown entity type: N>" for other values.
std::string to_string(voicemail::EntityType const& value);

}  // namespace jexobase
