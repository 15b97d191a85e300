#include "identity/cached_idp_attestation_types.h"

#include <cstddef>

#include "core/enum_names.h"

namespace jexobase {
namespace {

std::size_t indexOf(bool show_email, bool show_name) {
  return 2 * static_cast<std::size_t>(show_email) + static_cast<std::size_t>(show_name);
}

}  // namespace

void CachedIDPAttestationTypes::Add(raradiver::v1::CachedIDPAttestationType type) {
  const int value = static_cast<int>(type);
  if (value >= 0 && value < static_cast<int>(cached_.size())) cached_[value] = true;
}

void CachedIDPAttestationTypes::SetIsCached(bool show_email, bool show_name, bool value) {
  cached_[indexOf(show_email, show_name)] = value;
}

bool CachedIDPAttestationTypes::IsCached(bool show_email, bool show_name) const {
  return cached_[indexOf(show_email, show_name)];
}

std::string CachedIDPAttestationTypes::printf() const {
  std::string out = "[";
  for (std::size_t i = 0; i < cached_.size(); ++i) {
    if (!cached_[i]) continue;
    if (out.size() > 1) out += "; ";
    out += "email:" + to_string(i >= 2) + ",name:" + to_string(i % 2 == 1);
  }
  return out + "]";
}

}  // namespace jexobase
