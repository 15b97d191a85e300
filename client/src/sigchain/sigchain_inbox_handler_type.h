#pragma once

#include <cstdint>
#include <string>

namespace jexobase::sigchain_inbox {

// The components that react to inbox events; at most one handler of each
// kind is registered at a time. The values key the per-handler notification
// marks of the stored inbox.
enum class HandlerType : std::uint32_t {
  SERVICE = 0,
  JXMAIL = 1,
  VOICEMAIL = 2,
};

// "SERVICE", "JXMAIL", "VOICEMAIL"; any other value
// "<unknown handler type: N>".
std::string to_string(HandlerType const& type);

}  // namespace jexobase::sigchain_inbox
