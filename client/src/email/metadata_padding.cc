#include "email/metadata_padding.h"

#include "core/client_exception.h"

namespace jexobase::jxmail {
namespace {

constexpr size_t kBlockSize = 16;
constexpr auto kBadPadding = static_cast<InternalErrorExtendedCode>(72);

[[noreturn]] void Refuse(const std::string& why) {
  throw ClientException(1, "unpad_metadata: " + why, kBadPadding);
}

}  // namespace

std::string pad_metadata(const std::string& plaintext) {
  const size_t n = kBlockSize - plaintext.size() % kBlockSize;
  std::string padded;
  padded.reserve(plaintext.size() + n);
  padded.append(plaintext);
  padded.append(n, static_cast<char>(n));
  return padded;
}

std::string unpad_metadata(const std::string& padded) {
  if (padded.empty()) Refuse("Cannot unpad empty payload");
  if (padded.size() % kBlockSize != 0) Refuse("Payload wasn't padded to multiple of block size");
  const size_t n = static_cast<unsigned char>(padded.back());
  if (n < 1 || n > kBlockSize) Refuse("Claimed pad amount is not allowed");
  if (padded.size() < n) Refuse("Claimed pad amount is too large");
  for (size_t i = padded.size() - n; i < padded.size(); ++i) {
    if (static_cast<unsigned char>(padded[i]) != n) Refuse("Incorrect padding");
  }
  return padded.substr(0, padded.size() - n);
}

}  // namespace jexobase::jxmail
