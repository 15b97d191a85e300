#pragma once

namespace jexobase {

// Tells the host that this device has been approved.
struct DeviceApprovedInfo {
  // Approved through a backup key.
  bool backup_key = false;
};

}  // namespace jexobase
