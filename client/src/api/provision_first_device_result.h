#pragma once

namespace jexobase {

// The answer of IService::ProvisionFirstDevice: success or failure is carried
// by its ErrorOrResult alone.
struct ProvisionFirstDeviceResult {};

}  // namespace jexobase
