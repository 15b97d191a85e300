#pragma once

namespace jexobase::voicemail {

// Asks whether this device can decrypt a voicemail.
struct CanDecryptRequest {};

}  // namespace jexobase::voicemail
