#pragma once

namespace jexobase {

// The answer of IService::ReviewIdentityAndDevices: success or failure is
// carried by its ErrorOrResult alone.
struct ReviewIdentityAndDevicesResult {};

}  // namespace jexobase
