#pragma once

#include <string>

namespace jexobase::testing {

// Makes `link` a link to `target`, whatever was at `link` before: another
// process re-pointing a link the library reaches its file through.
void LeadTo(const std::string& link, const std::string& target);

}  // namespace jexobase::testing
