#pragma once

#include <string>
#include <tuple>

namespace jexobase::testing {

// The name of a row of a (case, ratchet) table: its case's, then its
// scheme's.
template <typename Info>
std::string CaseAndScheme(const Info& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "_Ratchet" : "_Legacy");
}

}  // namespace jexobase::testing
