#include "core/hex.h"

#include <stdexcept>

namespace jexobase {

namespace {

unsigned char hexDecodeChar(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  throw std::runtime_error(std::string("invalid hex char: ") + c);
}

}  // namespace

std::vector<unsigned char> hexDecode(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("attempt to decode odd-length hex string");
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned char high = hexDecodeChar(text[i]);
    unsigned char low = hexDecodeChar(text[i + 1]);
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

std::string hexDecodeToString(const std::string& text) {
  std::vector<unsigned char> bytes = hexDecode(text);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace jexobase
