#pragma once

#include <array>
#include <string>

#include "raradiver/v1/types.pb.h"

namespace jexobase {

// Which (show e-mail, show name) combinations the key server holds an
// attestation for; the flag of a combination sits at 2 * show_email +
// show_name, the value of its CachedIDPAttestationType.
class CachedIDPAttestationTypes {
 public:
  void Add(raradiver::v1::CachedIDPAttestationType type);
  void SetIsCached(bool show_email, bool show_name, bool value);
  bool IsCached(bool show_email, bool show_name) const;
  std::string printf() const;
  bool operator==(const CachedIDPAttestationTypes& other) const { return cached_ == other.cached_; }

 private:
  std::array<bool, 4> cached_{};
};

}  // namespace jexobase
