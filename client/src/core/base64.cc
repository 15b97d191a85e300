#include "core/base64.h"

#include <cstdint>

#include "core/base64_decode_exception.h"

namespace jexobase::base64 {

namespace {

std::string encode(const std::string& bytes, const Alphabet& alphabet, bool pad) {
  std::string out;
  out.reserve(4 * (bytes.size() / 3) + 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3f]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3f]);
  if (pad) {
    while (out.size() % 4 != 0) out.push_back('=');
  }
  return out;
}

// Result of walking the text up to its first byte outside the table.
struct Walk {
  std::string bytes;
  std::size_t stop = 0;       // index of the first foreign byte, or the length
  std::uint32_t pending = 0;  // the bits not yet decoded to a byte
  int pending_bits = 0;       // 0, 6, 4 or 2
};

Walk walk(const DecodeTable& table, const std::string& text) {
  Walk w;
  w.bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    int value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      w.bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
    acc &= (1u << bits) - 1;
  }
  w.stop = i;
  w.pending = acc;
  w.pending_bits = bits;
  return w;
}

// Throws when the walked text is not strict base64 in its alphabet.
void check_strict(const Walk& w, const std::string& text, bool padding_allowed) {
  if (w.stop < text.size()) {
    if (!padding_allowed) throw Base64DecodeException("unexpected padding found");
    if (text.size() - w.stop >= 3) {
      throw Base64DecodeException("excessive padding after encoding characters");
    }
    if (text.size() % 4 != 0) {
      throw Base64DecodeException("if padding is present, must be to exactly length mod 4");
    }
    for (std::size_t i = w.stop; i < text.size(); ++i) {
      if (text[i] != '=') {
        throw Base64DecodeException(
            "forbidden padding character after encoding characters: " +
            std::to_string(static_cast<unsigned>(static_cast<unsigned char>(text[i]))));
      }
    }
  }
  if (w.pending != 0) {
    throw Base64DecodeException(
        "nonzero bits in final encoding characters not decoded to any byte");
  }
  if (w.pending_bits == 6) {
    throw Base64DecodeException("extra final encoding character not decoded to any byte");
  }
}

// Texts that are refused may be secrets (a token, a key) in all but their
// last characters: what was decoded of them is wiped before it is freed.
void wipe(std::string* bytes) {
  volatile char* p = bytes->data();
  for (std::size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
}

std::string decode_strict(const DecodeTable& table, const std::string& text, bool padding_allowed) {
  Walk w = walk(table, text);
  try {
    check_strict(w, text, padding_allowed);
  } catch (...) {
    wipe(&w.bytes);
    throw;
  }
  return std::move(w.bytes);
}

}  // namespace

std::string encode_url(const std::string& bytes) {
  return encode(bytes, base64_url_alphabet, false);
}

std::string encode_standard(const std::string& bytes) {
  return encode(bytes, base64_standard_alphabet, true);
}

std::string decode_url(const std::string& text) {
  return std::move(walk(base64_url_decode_table, text).bytes);
}

std::string decode_url_strict(const std::string& text, bool padding_allowed) {
  return decode_strict(base64_url_decode_table, text, padding_allowed);
}

std::string decode_standard_strict(const std::string& text) {
  return decode_strict(base64_standard_decode_table, text, true);
}

}  // namespace jexobase::base64
