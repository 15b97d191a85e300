#pragma once

// The binding of one keyed box of a signed manifest, rebuilt field by field
// from what the transport says, without the library's assembly code.

#include <array>
#include <cstdint>

#include "email_crypto/manifest.pb.h"

namespace jexobase::jxmail::manifest_test {

std::array<uint8_t, 32> BoxAssociatedData(
    const email_crypto::ManifestCiphertextTransport& transport,
    const email_crypto::RecipientBoxes_RecipientBox& box);

}  // namespace jexobase::jxmail::manifest_test
