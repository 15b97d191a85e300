/*
 * Removes the path's own entry first, since create_symlink fails on an existing one.
 */
#include "support/lead_link.h"

#include <filesystem>

namespace jexobase::testing {

void LeadTo(const std::string& link, const std::string& target) {
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

}  // namespace jexobase::testing
