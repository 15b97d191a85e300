#include "api/participant_info_user_identity.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/enum_names.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 4> kParticipantVerificationStatusNames = {
    "<pending>",
    "<no identity>",
    "<failed verification>",
    "<verified>",
};

}  // namespace

// Declared in util/public_type_names.h for the rest of the library.
std::string to_string(ParticipantVerificationStatus const& value) {
  return NameOr<std::int32_t>(value, kParticipantVerificationStatusNames, "<unknown status ");
}

std::string ParticipantInfoUserIdentity::printf() const {
  return to_string(verification_status) + ", email:" + email + ", adn:" + adn +
         ", attested:" + to_string(has_idp_attestation);
}

}  // namespace jexobase
