#pragma once

namespace jexobase {

// The "typ" that every identity-attestation token must carry.
inline constexpr char kIAT_JWT_Type[] = "idsnapshot+jwt";

}  // namespace jexobase
