#pragma once

#include <string>

namespace jexobase::jxmail {

// A correspondent whose signature-chain fingerprint changed since this
// device last recorded it.
struct FingerprintChange {
  std::string email;  // the normalised address
  std::string old_fingerprint;
  std::string new_fingerprint;
};

}  // namespace jexobase::jxmail
