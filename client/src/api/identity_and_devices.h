#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/basic_escrow_admin_info.h"
#include "api/basic_user_device_info.h"
#include "api/device_type.h"
#include "api/identity_account.h"
#include "api/identity_adn.h"
#include "api/identity_email.h"
#include "api/identity_phone_extension.h"
#include "api/identity_phone_number.h"

namespace jexobase {

// Who the local user is, according to its signature chain or, before it has
// one, according to the key server, and which devices the user has.
struct IdentityAndDevices {
  uint64_t seqno = 0;  // of the chain tail; 0 without a chain
  // This device is on the chain, with the local device key.
  bool has_current_device = false;
  bool lockdown_enabled = false;
  BasicUserDeviceInfo current_device;  // empty unless has_current_device
  std::string current_device_name;
  DeviceType current_device_type = DeviceType::NONE;
  // Every other device of the chain, revoked ones included, in chain order.
  std::vector<BasicUserDeviceInfo> devices;
  std::vector<IdentityEmail> emails;
  std::vector<IdentityPhoneNumber> phone_numbers;
  std::vector<IdentityPhoneExtension> extensions;
  std::vector<IdentityEmail> email_history;  // newest first
  std::vector<IdentityPhoneNumber> phone_number_history;
  std::vector<IdentityPhoneExtension> extension_history;
  IdentityAccount account;
  IdentityADN adn;
  std::vector<IdentityADN> adn_history;  // newest first
  std::string fingerprint;
  bool has_backup_key = false;
  // The account names an escrow admin that the user's active escrow device
  // does not match.
  bool escrow_admin_mismatch = false;
  BasicEscrowAdminInfo escrow_admin;

  // Whether another device (the local one never counts) awaits review.
  bool has_unreviewed_devices() const {
    for (const auto& device : devices) {
      if (device.unreviewed) return true;
    }
    return false;
  }

  // The other devices plus the local one when it is on the chain.
  std::size_t get_device_count() const { return devices.size() + (has_current_device ? 1 : 0); }
};

}  // namespace jexobase
