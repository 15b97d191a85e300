#pragma once

// Base64 in the two alphabets the library speaks: the URL-safe one (log-trace
// ids, key-server request bodies; never padded) and the standard one (the
// host's web-service frames; padded). The strict decoders reject every
// malformed input with a precise Base64DecodeException; decode_url is lenient
// and simply stops at the first byte outside its alphabet.

#include <array>
#include <cstddef>
#include <string>

namespace jexobase::base64 {

using Alphabet = std::array<char, 64>;
// Indexed by the unsigned value of an input byte: the byte's 6-bit value in
// the alphabet, or -1 when it is not in it ("=" included).
using DecodeTable = std::array<int, 256>;

namespace detail {
constexpr Alphabet MakeAlphabet(const char (&chars)[65]) {
  Alphabet alphabet{};
  for (std::size_t i = 0; i < alphabet.size(); ++i) alphabet[i] = chars[i];
  return alphabet;
}
}  // namespace detail

inline constexpr Alphabet base64_url_alphabet =
    detail::MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
inline constexpr Alphabet base64_standard_alphabet =
    detail::MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

constexpr DecodeTable make_decode_table(const Alphabet& alphabet) {
  DecodeTable table{};
  for (int& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

// Built at compile time, so they are ready before any static initialiser of
// another file can decode.
inline constexpr DecodeTable base64_url_decode_table = make_decode_table(base64_url_alphabet);
inline constexpr DecodeTable base64_standard_decode_table =
    make_decode_table(base64_standard_alphabet);

// URL-safe alphabet, no padding.
std::string encode_url(const std::string& bytes);
// Standard alphabet, padded with "=" to a multiple of 4 characters.
std::string encode_standard(const std::string& bytes);

// Lenient: decodes up to the first byte outside the URL alphabet, drops any
// incomplete trailing bits, never throws.
std::string decode_url(const std::string& text);

// Strict, URL alphabet. With padding_allowed the "=" padding is optional;
// without it any byte outside the alphabet is an error.
std::string decode_url_strict(const std::string& text, bool padding_allowed);
// Strict, standard alphabet, padding optional.
std::string decode_standard_strict(const std::string& text);

}  // namespace jexobase::base64
