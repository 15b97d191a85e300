#pragma once

namespace jexobase {

// The success value of posting an identity attestation for a meeting; it
// carries no data; failures travel as the error of its ErrorOrResult.
struct IdentityAttestationPostResult {};

}  // namespace jexobase
