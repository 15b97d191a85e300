#include "core/enum_names.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/protocol_constants.h"

namespace jexobase {
namespace {

constexpr std::array<std::string_view, 33> kLinkTypeNames = {
    "NONE",
    "USER_ROOT",
    "USER_DEVICE_ADD",
    "USER_DEVICE_APPROVE",
    "USER_DEVICE_REVOKE",
    "USER_DEVICE_ROTATE",
    "USER_PER_USER_KEY_ROTATE",
    "USER_EMAIL_CHANGE",
    "USER_ACCOUNT_CHANGE",
    "USER_DEVICE_RENAME",
    "ADN_ROOT",
    "ADN_ACCOUNT_ID_CHANGE",
    "ACCOUNT_ROOT",
    "ACCOUNT_ADN_CHANGE",
    "ACCOUNT_IDP_CHANGE",
    "MEMBERSHIP_ROOT",
    "MEMBERSHIP_CHANGE_MEMBERS",
    "EMAIL_ROOT",
    "EMAIL_ID_CHANGE",
    "ACCOUNT_SETTINGS",
    "GROUP_ROOT",
    "GROUP_ROSTER",
    "GROUP_APPROVE_MEMBERS",
    "GROUP_SELF_JOIN",
    "GROUP_SETTINGS",
    "GROUP_EMAIL_CHANGE",
    "GROUPKEYS_ROOT",
    "GROUPKEYS_UPDATE",
    "GROUPKEYS_ROTATION_REQUIRED",
    "MEMBERSHIP_ADD_GROUPS",
    "ACCOUNT_ESCROW_ADMIN",
    "USER_DEVICE_ADD_AND_APPROVE",
    "USER_SET_LOCKDOWN",
};

constexpr std::array<std::string_view, 9> kChainTypeNames = {
    "NONE", "USER", "EMAIL", "ACCOUNT", "ADN", "MEMBERSHIP", "GROUP", "GROUPKEYS", "GROUP_DIR",
};

constexpr std::array<std::string_view, 4> kSigTypeNames = {
    "NONE",
    "INTRODUCING",
    "PREVIOUSLY_VALID",
    "ESCROW_ADMIN",
};

constexpr std::array<std::string_view, 4> kSigchainAppKeyIndexNames = {
    "EMAIL",
    "VOICEMAIL",
    "APPLICATION_2",
    "APPLICATION_3",
};

constexpr std::array<std::string_view, 5> kTokenTypeNames = {
    "JAK", "MEETING_TOKEN", "EMAIL_SENDER_TOKEN", "EMAIL_RECIPIENT_TOKEN", "DEVICE_AUTH_TOKEN",
};

// 1 has no name.
constexpr std::array<std::string_view, 3> kCloudIdNames = {"COMMERCIAL", "", "GOVERNMENT"};

}  // namespace

std::string to_string(LinkType const& value) {
  return NameOr<std::int64_t>(value, kLinkTypeNames, "<Invalid LinkType value: ");
}

std::string to_string(ChainType const& value) {
  return NameOr<std::int64_t>(value, kChainTypeNames, "<Invalid ChainType value: ");
}

std::string to_string(SigType const& value) {
  return NameOr<std::int64_t>(value, kSigTypeNames, "<Invalid SigType value: ");
}

std::string to_string(SigchainAppKeyIndex const& value) {
  return NameOr<std::uint64_t>(value, kSigchainAppKeyIndexNames,
                               "<unknown sigchain appkey index: ");
}

std::string to_string(raradiver::v1::SigchainToken_TokenType value) {
  return NameOr<std::int32_t>(value, kTokenTypeNames, "<Invalid TokenType value: ");
}

std::string to_string(bool const& value) { return value ? truestr : falsestr; }

std::string to_string(std::vector<std::string> const& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ",";
    out += values[i];
  }
  out += "]";
  return out;
}

std::string cloud_id_to_string(unsigned int cloud_id) {
  if (cloud_id < kCloudIdNames.size() && !kCloudIdNames[cloud_id].empty()) {
    return std::string(kCloudIdNames[cloud_id]);
  }
  return "<unknown Cloud ID: " + std::to_string(cloud_id) + ">";
}

}  // namespace jexobase
