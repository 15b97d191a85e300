#pragma once

namespace jexobase {

// The request to the host for the user's consent to escrow; it carries
// nothing.
struct RequestEscrowConsentInfo {};

}  // namespace jexobase
