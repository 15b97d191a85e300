#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "zududur/cpp/woof/woof_digest.h"

// Byte helpers for the schema tests: expected encodings are written as hex
// by hand, and a message's WOOF hash is compared with the SHA-256 of them.
namespace jexobase::schema_test {

// Hex text (spaces allowed) to bytes.
inline std::string Bytes(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int n = nibble(c);
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<char>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    const auto u = static_cast<uint8_t>(b);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 15]);
  }
  return out;
}

// Bytes of a digest or key as a string.
template <typename Array>
std::string AsString(const Array& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::array<uint8_t, 32> Sha256(const std::string& bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// The library's WOOF digest, under the name the schema tests use.
template <typename Message>
std::array<uint8_t, 32> WoofHash(const Message& message) {
  return WoofDigest(message);
}

// Compares the message's WOOF hash with the SHA-256 of the encoding written
// out by hand (hex), so a mismatch names the expected encoding.
template <typename Message>
void ExpectWoof(const Message& message, const std::string& expected_hex) {
  EXPECT_EQ(ToHex(WoofHash(message)), ToHex(Sha256(Bytes(expected_hex))))
      << message.GetTypeName() << " should WOOF-encode as " << expected_hex;
}

template <typename Message>
std::string Wire(const Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) throw std::runtime_error("serialise failed");
  return out;
}

// The serialised message with map entries in key order.
inline std::string Deterministic(const google::protobuf::MessageLite& message) {
  std::string out;
  message.ByteSizeLong();
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
  }
  return out;
}

// Sets some fields of an empty M to their default values: the wire form
// becomes `wire_hex`, the digest stays that of the empty map.
template <typename M, typename Set>
void ExpectDefaultsUnhashed(const std::string& wire_hex, Set set_defaults) {
  M message;
  set_defaults(message);
  EXPECT_EQ(ToHex(Wire(message)), ToHex(Bytes(wire_hex))) << message.GetTypeName();
  EXPECT_EQ(ToHex(WoofHash(message)), ToHex(Sha256(Bytes("a0")))) << message.GetTypeName();
}

template <typename Message>
Message Parse(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) throw std::runtime_error("parse failed");
  return message;
}

// Each empty Message has the type name at the same place in `names`,
// serialises to nothing and hashes as the empty map.
template <typename Message>
void ExpectEmptyWoofType(const char* name) {
  const Message message;
  EXPECT_EQ(message.GetTypeName(), name);
  EXPECT_EQ(Wire(message), "") << name;
  ExpectWoof(message, "a0");
}

template <typename... Messages>
void ExpectEmptyWoofTypes(const std::array<const char*, sizeof...(Messages)>& names) {
  size_t i = 0;
  (ExpectEmptyWoofType<Messages>(names[i++]), ...);
}

}  // namespace jexobase::schema_test
