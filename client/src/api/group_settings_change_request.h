#pragma once

namespace jexobase {

// The settings change of IService::GroupChangeSettings. No group operation is
// implemented, so the library neither builds nor reads one.
struct GroupSettingsChangeRequest {};

}  // namespace jexobase
