#pragma once

#include <cstdint>

namespace jexobase::voicemail {

// The kind of key that protects a voicemail.
enum class KeyType : std::uint32_t {
  NONE = 0,
  // A generation of the recipient user's per-user voicemail key.
  PER_USER_VOICEMAIL_SEED = 1,
};

}  // namespace jexobase::voicemail
