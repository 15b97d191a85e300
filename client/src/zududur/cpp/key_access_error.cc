#include "zududur/cpp/key_access_error.h"

#include <utility>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "zududur/cpp/device_type_names.h"
#include "zududur/cpp/public_key_hex.h"

namespace jexobase {

namespace asymmetric = jexobox::encryption::asymmetric;

namespace {

constexpr InternalErrorExtendedCode kKeyAccessExtCode = static_cast<InternalErrorExtendedCode>(25);
constexpr int kFirstKeyAccessCode = 50001;

std::shared_ptr<KeyAccessErrorExceptionInfo> MakeInfo(
    uint32_t generation, const asymmetric::PublicKey& key,
    const std::vector<BasicUserDeviceInfo>& approvers) {
  return std::make_shared<KeyAccessErrorExceptionInfo>(generation, key, approvers);
}

}  // namespace

KeyAccessErrorExceptionInfo::KeyAccessErrorExceptionInfo()
    : InternalErrorExceptionInfo(EXCEPTION_TYPE_KEY_ACCESS, kKeyAccessExtCode),
      key_generation(0),
      public_key{} {}

KeyAccessErrorExceptionInfo::KeyAccessErrorExceptionInfo(uint32_t key_generation,
                                                         const asymmetric::PublicKey& public_key,
                                                         std::vector<BasicUserDeviceInfo> approvers)
    : InternalErrorExceptionInfo(EXCEPTION_TYPE_KEY_ACCESS, kKeyAccessExtCode),
      key_generation(key_generation),
      public_key(public_key),
      approvers(std::move(approvers)) {}

KeyAccessErrorExceptionInfo::~KeyAccessErrorExceptionInfo() = default;

KeyAccessError::KeyAccessError(KeyAccessErrorType type, uint32_t generation,
                               const asymmetric::PublicKey& key,
                               const std::vector<BasicUserDeviceInfo>& approvers)
    : WithOwnCopy(convertToInternalCode(type), get_message(type, generation, key, approvers),
                  MakeInfo(generation, key, approvers)) {}

KeyAccessError::KeyAccessError(int code, const std::string& message)
    : WithOwnCopy(code, message, std::make_shared<KeyAccessErrorExceptionInfo>()) {}

KeyAccessError::KeyAccessError(uint32_t generation, const asymmetric::PublicKey& key, int code,
                               const std::string& message,
                               const std::vector<BasicUserDeviceInfo>& approvers)
    : WithOwnCopy(code, message, MakeInfo(generation, key, approvers)) {}

KeyAccessError::~KeyAccessError() = default;

int KeyAccessError::convertToInternalCode(KeyAccessErrorType type) {
  const int value = static_cast<int>(type);
  constexpr int kLast = static_cast<int>(KeyAccessErrorType::NOT_ACCESSIBLE);
  if (value >= 0 && value <= kLast) return kFirstKeyAccessCode + value;
  return kFirstKeyAccessCode + kLast;
}

std::string KeyAccessError::get_message(KeyAccessErrorType type, uint32_t generation,
                                        const asymmetric::PublicKey& key,
                                        const std::vector<BasicUserDeviceInfo>& approvers) {
  const std::string description =
      "gen=" + std::to_string(generation) + " key=" + PublicKeyToHex(key);
  switch (type) {
    case KeyAccessErrorType::NEEDS_APPROVAL: {
      std::string devices;
      for (const BasicUserDeviceInfo& approver : approvers) {
        if (!devices.empty()) devices += ",";
        // Appended piece by piece: GCC 12 misreports "literal" + std::string&&
        // at -O3 (-Wrestrict).
        devices += '[';
        devices += to_string(approver.type);
        devices += "] ";
        devices += approver.name;
      }
      return "The required key (" + description +
             ") is not accessible. Approve this device from one of the following devices to "
             "decrypt this message: " +
             devices;
    }
    case KeyAccessErrorType::PERMANENTLY_LOST:
      return "The required key (" + description +
             ") is permanently inaccessible because all devices have been revoked, and the "
             "message has been permanently lost.";
    case KeyAccessErrorType::NOT_ACCESSIBLE:
      return "The required key (" + description +
             ") is not accessible and the message could not be decrypted.";
  }
  throw ClientException(1,
                        std::string("get_message") + ": " + "unhandled KeyAccessErrorType case: " +
                            std::to_string(static_cast<int>(type)),
                        static_cast<InternalErrorExtendedCode>(0));
}

const KeyAccessErrorExceptionInfo& KeyAccessError::key_info() const {
  // Every constructor attaches one; the default stands in should the info
  // ever be of another kind.
  static const KeyAccessErrorExceptionInfo kEmpty;
  const auto* info = dynamic_cast<const KeyAccessErrorExceptionInfo*>(get_info().get());
  return info != nullptr ? *info : kEmpty;
}

std::vector<BasicUserDeviceInfo> KeyAccessError::get_approvers() const {
  return key_info().get_approvers();
}

uint32_t KeyAccessError::get_key_generation() const { return key_info().get_key_generation(); }

asymmetric::PublicKey KeyAccessError::get_public_key() const { return key_info().get_public_key(); }

}  // namespace jexobase
