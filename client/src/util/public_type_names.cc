#include "util/public_type_names.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/enum_names.h"
#include "zududur/cpp/device_type_names.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 3> kEnsureDeviceResultNames = {
    "ALREADY_PROVISIONED",
    "JUST_PROVISIONED",
    "NO_TRUSTED_IDENTITY",
};

constexpr std::array<std::string_view, 3> kReasonNames = {"UNKNOWN", "JXMAIL", "VOICEMAIL"};

}  // namespace

std::string to_string(EnsureDeviceIsProvisionedResult::Result value) {
  return NameOr<std::int32_t>(value, kEnsureDeviceResultNames, "<unknown result: ");
}

std::string to_string(InitUserPersistentAuthOptions::Reason value) {
  return NameOr<std::int32_t>(value, kReasonNames, "<unknown reason: ");
}

std::string to_string(InitUserPersistentAuthOptions const& value) {
  return "Meeting opts: is_ephemeral: " + to_string(value.is_ephemeral) +
         " is_anonymous: " + to_string(value.is_anonymous) +
         " is_guest_retry: " + to_string(value.is_guest_retry) +
         " hide_email: " + to_string(value.hide_email) + " EmailOpts: " + value.email_opts +
         " ServiceOpts: device_name: " + value.device_name +
         " device_type: " + to_string(value.device_type) + " reason: " + to_string(value.reason);
}

}  // namespace jexobase
