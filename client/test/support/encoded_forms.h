#pragma once

// The texts a secret becomes once the library encodes it inside a longer
// stream. A watch for the raw bytes alone misses these copies: a request
// to the key server is the base64url text of its serialised message, the
// frame that carries it to the host is the standard base64 of a message
// holding that text. (The library hex-encodes public keys, digests and
// identifiers, never a secret, so hex is not among them.)

#include <string>
#include <string_view>
#include <vector>

namespace jexobase::testing_util {

// The base64url text of `secret` wherever it starts in an encoded stream:
// the characters of the groups of three that lie wholly inside it, for each
// of the three offsets the stream may put it at.
std::vector<std::string> Base64UrlForms(std::string_view secret);
// The same in the standard alphabet.
std::vector<std::string> Base64Forms(std::string_view secret);
// The standard base64 of each base64url form, at its three offsets: the
// secret inside a request inside a frame.
std::vector<std::string> FramedBase64UrlForms(std::string_view secret);

}  // namespace jexobase::testing_util
