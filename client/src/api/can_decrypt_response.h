#pragma once

namespace jexobase::voicemail {

// Whether this device can decrypt a voicemail.
struct CanDecryptResponse {};

}  // namespace jexobase::voicemail
