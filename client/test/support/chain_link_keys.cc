/*
 * Filters a list of keys down to those with the exact shape of a chain link key.
 */
#include "support/chain_link_keys.h"

#include <algorithm>
#include <iterator>

#include "core/protocol_constants.h"

namespace jexobase::testing {

std::vector<std::string> ChainLinkKeys(std::vector<std::string> const& keys) {
  std::string const prefix = kMeetingValueLinkKeyPrefix;
  std::vector<std::string> out;
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(out), [&](std::string const& key) {
    // The exact length leaves 20 characters after the prefix, so 19 digits, 21 digits or one
    // upper-case letter rule a key out.
    return key.size() == prefix.size() + 20 && key.starts_with(prefix) &&
           key.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  });
  return out;
}

}  // namespace jexobase::testing
