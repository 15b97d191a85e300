// Every base64 decoder and the hex decoder over arbitrary text. Strict
// decoders either refuse with their documented exception or accept only the
// canonical text of what they return; encoding arbitrary bytes always decodes
// back to them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/base64_decode_exception.h"
#include "core/hex.h"

namespace {

using namespace jexobase;

[[noreturn]] void mismatch() { __builtin_trap(); }

std::string withoutPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

void checkStrict(const std::string& text) {
  try {
    const std::string bytes = base64::decode_url_strict(text, false);
    if (base64::encode_url(bytes) != text) mismatch();
    // Where the strict decoder accepts, the lenient one agrees.
    if (base64::decode_url(text) != bytes) mismatch();
  } catch (const Base64DecodeException&) {
  }
  try {
    const std::string bytes = base64::decode_url_strict(text, true);
    if (base64::encode_url(bytes) != withoutPadding(text)) mismatch();
  } catch (const Base64DecodeException&) {
  }
  try {
    const std::string bytes = base64::decode_standard_strict(text);
    if (withoutPadding(base64::encode_standard(bytes)) != withoutPadding(text)) mismatch();
  } catch (const Base64DecodeException&) {
  }
  // The lenient decoder never throws.
  const std::string lenient = base64::decode_url(text);
  if (lenient.size() > text.size() / 4 * 3 + 2) mismatch();
}

void checkHex(const std::string& text) {
  std::vector<unsigned char> bytes;
  try {
    bytes = hexDecode(text);
  } catch (const std::runtime_error&) {
    return;
  }
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (hexEncodeUnchecked(bytes) != lower) mismatch();
  if (hexDecodeToString(text) != std::string(bytes.begin(), bytes.end())) mismatch();
}

void checkRoundTrip(const std::string& bytes) {
  if (base64::decode_url_strict(base64::encode_url(bytes), false) != bytes) mismatch();
  if (base64::decode_url(base64::encode_url(bytes)) != bytes) mismatch();
  if (base64::decode_standard_strict(base64::encode_standard(bytes)) != bytes) mismatch();
  if (hexDecodeToString(hexEncodeUnchecked(bytes)) != bytes) mismatch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkStrict(input);
  checkHex(input);
  checkRoundTrip(input);
  return 0;
}
