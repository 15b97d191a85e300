#pragma once

namespace jexobase {

// The notice that the user's identity or devices changed; it carries nothing.
struct IdentityOrDeviceChangedData {};

}  // namespace jexobase
