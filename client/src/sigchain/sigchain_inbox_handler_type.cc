#include "sigchain/sigchain_inbox_handler_type.h"

namespace jexobase::sigchain_inbox {

std::string to_string(HandlerType const& type) {
  switch (type) {
    case HandlerType::SERVICE:
      return "SERVICE";
    case HandlerType::JXMAIL:
      return "JXMAIL";
    case HandlerType::VOICEMAIL:
      return "VOICEMAIL";
  }
  return "<unknown handler type: " + std::to_string(static_cast<std::uint32_t>(type)) + ">";
}

}  // namespace jexobase::sigchain_inbox
