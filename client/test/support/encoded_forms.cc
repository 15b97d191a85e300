/*
 * Computes the base64 fragments by which a secret can be recognised inside a longer encoded
 * stream. One helper cuts the secret at each alignment, and the public functions supply the
 * alphabet or nest two encodings.
 */
#include "support/encoded_forms.h"

#include <utility>

#include "core/base64.h"

namespace jexobase::testing_util {
namespace {

template <typename Encode>
std::vector<std::string> AtEachOffset(std::string_view secret, Encode encode) {
  std::vector<std::string> forms;
  for (std::size_t skip = 0; skip < 3 && skip < secret.size(); ++skip) {
    // Leaves out trailing bytes that would share a group with whatever follows: 32 bytes at skip 1
    // leave 31, of which 30 are encoded, giving 40 characters without padding.
    const std::size_t whole = (secret.size() - skip) / 3 * 3;
    forms.push_back(encode(std::string(secret.substr(skip, whole))));
  }
  return forms;
}

}  // namespace

std::vector<std::string> Base64UrlForms(std::string_view secret) {
  return AtEachOffset(secret, [](const std::string& bytes) { return base64::encode_url(bytes); });
}

std::vector<std::string> Base64Forms(std::string_view secret) {
  return AtEachOffset(secret,
                      [](const std::string& bytes) { return base64::encode_standard(bytes); });
}

std::vector<std::string> FramedBase64UrlForms(std::string_view secret) {
  std::vector<std::string> forms;
  for (const std::string& inner : Base64UrlForms(secret)) {
    for (std::string& outer : Base64Forms(inner)) forms.push_back(std::move(outer));
  }
  return forms;
}

}  // namespace jexobase::testing_util
