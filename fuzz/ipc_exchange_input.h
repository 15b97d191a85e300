#pragma once

// The input of the IPC exchange fuzz target, and its encoding, which the
// seed writer uses to make the target's seeds. A list of records; bytes
// missing at the end read as zero:
//
//   byte 0    the record's kind (IpcRecord), modulo 4
//   kCall     byte 1: the call's type (kIpcCallTypes), modulo their number
//   kRequestToB
//             byte 1 its type, byte 2 its number, byte 3 bit 0 is_error,
//             bit 1 a response_to (byte 2 as well); 2 bytes big-endian the
//             payload's length, then the payload
//   kAnswerToA
//             byte 1 the call it answers (modulo the calls made and one
//             more, which answers none), byte 2 its type, byte 3 bit 0
//             is_error, bit 1 no response_to; 2 bytes big-endian the
//             payload's length, then the payload
//   kRaw      byte 1 bit 0 to A (else to B); 2 bytes big-endian their
//             length, then the bytes

#include <cstddef>
#include <cstdint>
#include <string>

namespace jexobase::fuzz_input {

enum class IpcRecord : std::uint8_t { kCall, kRequestToB, kAnswerToA, kRaw };

// The types A's client calls, by the index a call record names.
enum class IpcCallType : std::uint8_t {
  kEnsureDeviceKey,
  kLoadUser,
  kLoadUserBatch,
  kUserLoaderDebugUser,
};
constexpr std::size_t kIpcCallTypes = 4;

// The flag bits of byte 3.
constexpr std::uint8_t kIsError = 1;
constexpr std::uint8_t kRespondsTo = 2;    // of a request to B
constexpr std::uint8_t kNoResponseTo = 2;  // of an answer to A

inline std::string IpcLength(std::size_t n) {
  return {static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

inline std::string IpcCall(IpcCallType type) {
  return {static_cast<char>(IpcRecord::kCall), static_cast<char>(type)};
}

inline std::string IpcRequestToB(std::uint8_t rpc_type, std::uint8_t seqno, std::uint8_t flags,
                                 const std::string& payload) {
  return std::string{static_cast<char>(IpcRecord::kRequestToB), static_cast<char>(rpc_type),
                     static_cast<char>(seqno), static_cast<char>(flags)} +
         IpcLength(payload.size()) + payload;
}

inline std::string IpcAnswerToA(std::uint8_t call, std::uint8_t rpc_type, std::uint8_t flags,
                                const std::string& payload) {
  return std::string{static_cast<char>(IpcRecord::kAnswerToA), static_cast<char>(call),
                     static_cast<char>(rpc_type), static_cast<char>(flags)} +
         IpcLength(payload.size()) + payload;
}

inline std::string IpcRaw(bool to_a, const std::string& bytes) {
  return std::string{static_cast<char>(IpcRecord::kRaw), static_cast<char>(to_a ? 1 : 0)} +
         IpcLength(bytes.size()) + bytes;
}

}  // namespace jexobase::fuzz_input
