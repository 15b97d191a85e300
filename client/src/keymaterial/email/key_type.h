#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// The kind of key that protects an e-mail message for one reader.
enum class KeyType : std::uint32_t {
  NONE = 0,
  DEVICE = 1,
  PER_USER_EMAIL_SEED = 2,
  EXTERNAL_PLAINTEXT = 3,
  EXTERNAL_PASSWORD_ENCRYPTED = 4,
  CSMS = 5,
  DH_SEED = 6,
  PER_GROUP_EMAIL_SEED = 7,
};

// A key type read from a message: values this library does not know are
// taken as NONE, so they never name a real key.
constexpr KeyType parse_key_type(std::uint32_t value) {
  return value <= static_cast<std::uint32_t>(KeyType::PER_GROUP_EMAIL_SEED)
             ? static_cast<KeyType>(value)
             : KeyType::NONE;
}

}  // namespace jexobase::jxmail
