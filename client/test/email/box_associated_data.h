#pragma once

// The binding of one keyed box of a signed manifest, rebuilt field by field
// from what the transport says, without the library's assembly code, and
// the commitments anyone holding the transport can rebuild from it.

#include <array>
#include <cstdint>

#include "email_crypto/manifest.pb.h"

namespace jexobase::jxmail::manifest_test {

std::array<uint8_t, 32> BoxAssociatedData(
    const email_crypto::ManifestCiphertextTransport& transport,
    const email_crypto::RecipientBoxes_RecipientBox& box);

// Rewrites the HMAC recipient commitment (below version 21) as whoever
// stores the copy can, under the key the transport itself carries: over the
// bindings of the first keyed box of each address, in address order.
void RecomputeRecipientCommitment(email_crypto::ManifestCiphertextTransport& transport);

}  // namespace jexobase::jxmail::manifest_test
