#pragma once

// The words in which log lines, error messages and texts for the host name
// enumeration values. Every value has a text: one without a name prints as a
// fixed text around its number. The ground's own enumerations and the
// schemas' are named here; the others are named beside them, with NameOr.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/chain_type.h"
#include "core/link_type.h"
#include "core/sig_type.h"
#include "core/sigchain_app_key_index.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

// The name of value in names when it indexes a non-empty entry; otherwise
// prefix, the number in decimal (as Printed) and ">".
template <typename Printed, typename Enum, std::size_t N>
std::string NameOr(Enum value, const std::array<std::string_view, N>& names,
                   std::string_view prefix) {
  const auto raw = static_cast<std::underlying_type_t<Enum>>(value);
  if constexpr (std::is_signed_v<decltype(raw)>) {
    if (raw >= 0 && static_cast<std::uint64_t>(raw) < N && !names[raw].empty()) {
      return std::string(names[raw]);
    }
  } else {
    if (raw < N && !names[raw].empty()) return std::string(names[raw]);
  }
  return std::string(prefix) + std::to_string(static_cast<Printed>(raw)) + ">";
}

std::string to_string(LinkType const& value);
std::string to_string(ChainType const& value);
std::string to_string(SigType const& value);
std::string to_string(SigchainAppKeyIndex const& value);
std::string to_string(raradiver::v1::SigchainToken_TokenType value);

// "true" or "false".
std::string to_string(bool const& value);
// "[a,b]": the elements joined with "," and no blanks.
std::string to_string(std::vector<std::string> const& values);

// The name of a cloud identifier: 0 "COMMERCIAL", 2 "GOVERNMENT".
std::string cloud_id_to_string(unsigned int cloud_id);

}  // namespace jexobase
