#pragma once

// The input of the key-server answer fuzz target, and its encoding, which
// the seed writer uses to make the target's seeds:
//
//   byte 0    the operation (KeyServerOperation), modulo their number
//   byte 1    the answer's status (kAnswerStatuses), modulo their number;
//             status 0 is a transport failure
//   then      the answer's body, the same for every attempt

#include <cstddef>
#include <cstdint>
#include <string>

namespace jexobase::fuzz_input {

// Every operation of the REST key-server client, then the user loader's
// fetches over it.
enum class KeyServerOperation : std::uint8_t {
  kRevokeDeviceKey,
  kPostDeviceKey,
  kGetKeyWrappingKey,
  kServerKeys,
  kSignKeyForMeeting,
  kSignKeyForPhoneCall,
  kGetSigchain,
  kGetSigchainBatch,
  kGetEntityInfoViaEmailBatch,
  kGetUserContactInfo,
  kPostUserRoot,
  kPostDeviceAdd,
  kPostDeviceApprove,
  kPostDeviceRevoke,
  kPostDeviceRotate,
  kPostDeviceRename,
  kPostDeviceAddAndApprove,
  kPostSetLockdown,
  kPostPerUserKeyRotate,
  kPostSigchainIDPAttestation,
  kGetAttestation,
  kPostIDPAttestation,
  kPostEvent,
  kLoaderFetch,
  kLoaderFetchBatch,
};
constexpr std::size_t kKeyServerOperations =
    static_cast<std::size_t>(KeyServerOperation::kLoaderFetchBatch) + 1;

// The statuses an answer may have: successes, a transport failure (0),
// answers that are neither success nor error, and errors.
constexpr std::uint64_t kAnswerStatuses[] = {200, 201, 204, 299, 0,   100, 302, 399,
                                             400, 401, 403, 404, 409, 429, 500, 503};
constexpr std::size_t kAnswerStatusCount = sizeof(kAnswerStatuses) / sizeof(kAnswerStatuses[0]);

// The input that answers `op` with `status` (one of kAnswerStatuses) and
// `body`.
inline std::string EncodeKeyServerAnswer(KeyServerOperation op, std::uint64_t status,
                                         const std::string& body) {
  std::uint8_t status_index = 0;
  while (status_index < kAnswerStatusCount && kAnswerStatuses[status_index] != status) {
    ++status_index;
  }
  return std::string{static_cast<char>(op), static_cast<char>(status_index)} + body;
}

}  // namespace jexobase::fuzz_input
