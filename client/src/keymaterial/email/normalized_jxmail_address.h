#pragma once

// The canonical form of an e-mail address, so that two spellings of one
// mailbox compare equal and hash alike: trimmed, printable ASCII only, lower
// case, exactly one "@", the local part cut at its first "+". Only the empty
// input gives the empty address.

#include <cstddef>
#include <functional>
#include <string>

namespace jexobase {

class NormalizedJxmailAddress {
 public:
  // Throws ClientException 12001 on a malformed address.
  explicit NormalizedJxmailAddress(const std::string& text);

  // The normalised text.
  const std::string& ToString() const { return address_; }

  friend bool operator==(const NormalizedJxmailAddress& a, const NormalizedJxmailAddress& b) {
    return a.address_ == b.address_;
  }
  friend bool operator!=(const NormalizedJxmailAddress& a, const NormalizedJxmailAddress& b) {
    return !(a == b);
  }
  friend bool operator<(const NormalizedJxmailAddress& a, const NormalizedJxmailAddress& b) {
    return a.address_ < b.address_;
  }

 private:
  std::string address_;
};

}  // namespace jexobase

template <>
struct std::hash<jexobase::NormalizedJxmailAddress> {
  std::size_t operator()(const jexobase::NormalizedJxmailAddress& address) const noexcept;
};
