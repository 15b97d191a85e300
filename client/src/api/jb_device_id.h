#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "core/export.h"
#include "core/hex.h"

namespace jexobase {

// Identifies one device of a user. It holds either the 16 raw bytes of a
// generated id or their 32-character hex form; readers accept both.
class JBDeviceID : public std::string {
 public:
  JBDeviceID() = default;
  explicit JBDeviceID(std::string id) : std::string(std::move(id)) {}

  // The hex form: the id itself when it already has 32 characters, else the
  // lower-case hex of all its bytes.
  std::string ToHexString() const {
    if (size() == 32) return *this;
    return hexEncodeUnchecked(static_cast<std::string const&>(*this));
  }
};

// A new device id of 16 bytes from the cryptographic random source, as raw
// bytes (not hex).
JEXOBASE_EXPORT JBDeviceID GenerateJBDeviceID();

}  // namespace jexobase

template <>
struct std::hash<jexobase::JBDeviceID> {
  std::size_t operator()(const jexobase::JBDeviceID& id) const noexcept {
    return std::hash<std::string>{}(id);
  }
};
