#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// The kind of an encrypted e-mail user setting.
enum class UserSettingType : std::uint32_t {
  SIGNATURE = 0,
  VACATION_RESPONSE = 1,
};

}  // namespace jexobase::jxmail
