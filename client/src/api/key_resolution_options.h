#pragma once

#include <cstdint>

namespace jexobase::jxmail {

// How a message is protected for recipients outside end-to-end encryption.
enum class KeyResolutionMethod : std::uint32_t {
  ExternalDisallowed = 0,
  ExternalPlaintext = 1,
  ExternalPasswordEncrypted = 2,
  Draft = 3,
  ExternalIgnore = 4,
};

// The caller's choices for resolving the keys of a message's recipients.
struct KeyResolutionOptions {
  KeyResolutionMethod method = KeyResolutionMethod::ExternalDisallowed;
  bool force_latest = false;
  std::uint64_t password_expiration_seconds = 0;
};

}  // namespace jexobase::jxmail
