#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/basic_user_device_info.h"
#include "core/exception_info.h"
#include "core/export.h"
#include "core/internal_error.h"
#include "core/own_copy.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

// Why a key that is needed cannot be used on this device.
enum class KeyAccessErrorType : int {
  // Not accessible, but one of the listed devices could approve this one.
  NEEDS_APPROVAL = 0,
  // Every device that held the key has been revoked.
  PERMANENTLY_LOST = 1,
  // Not accessible, and no remedy is offered.
  NOT_ACCESSIBLE = 2,
};

// What a key-access error carries besides its code and message: the key
// generation and public key that were needed and the devices that could
// approve this one. Exception type 9, extended code 25. Shared, immutable.
class JEXOBASE_EXPORT KeyAccessErrorExceptionInfo : public InternalErrorExceptionInfo {
 public:
  // Generation 0, a public key of 34 zero bytes, no approvers.
  KeyAccessErrorExceptionInfo();
  KeyAccessErrorExceptionInfo(uint32_t key_generation,
                              const jexobox::encryption::asymmetric::PublicKey& public_key,
                              std::vector<BasicUserDeviceInfo> approvers);
  ~KeyAccessErrorExceptionInfo() override;

  std::vector<BasicUserDeviceInfo> get_approvers() const { return approvers; }
  uint32_t get_key_generation() const { return key_generation; }
  jexobox::encryption::asymmetric::PublicKey get_public_key() const { return public_key; }

 private:
  uint32_t key_generation;
  jexobox::encryption::asymmetric::PublicKey public_key;
  std::vector<BasicUserDeviceInfo> approvers;
};

// A key needed to open something (an e-mail, a voicemail, a seed of the
// user's own chain) cannot be used on this device. Its exception info is
// always a KeyAccessErrorExceptionInfo; copies share it.
class KeyAccessError : public WithOwnCopy<KeyAccessError, InternalError> {
 public:
  // Code 50001 + type, with the message that get_message gives. A type
  // above 2 throws the ClientException of get_message instead.
  KeyAccessError(KeyAccessErrorType type, uint32_t generation,
                 const jexobox::encryption::asymmetric::PublicKey& key,
                 const std::vector<BasicUserDeviceInfo>& approvers);
  // The given code and message with an empty info.
  KeyAccessError(int code, const std::string& message);
  // The given code and message with the given key data (an error received
  // from another library instance).
  KeyAccessError(uint32_t generation, const jexobox::encryption::asymmetric::PublicKey& key,
                 int code, const std::string& message,
                 const std::vector<BasicUserDeviceInfo>& approvers);
  KeyAccessError(const KeyAccessError&) = default;
  KeyAccessError& operator=(const KeyAccessError&) = default;
  ~KeyAccessError() override;

  // 50001, 50002 or 50003 for the three types; 50003 for anything else.
  static int convertToInternalCode(KeyAccessErrorType type);
  // The text for the host; throws ClientException 1 for an unknown type.
  static std::string get_message(KeyAccessErrorType type, uint32_t generation,
                                 const jexobox::encryption::asymmetric::PublicKey& key,
                                 const std::vector<BasicUserDeviceInfo>& approvers);

  std::vector<BasicUserDeviceInfo> get_approvers() const;
  uint32_t get_key_generation() const;
  jexobox::encryption::asymmetric::PublicKey get_public_key() const;

 private:
  const KeyAccessErrorExceptionInfo& key_info() const;
};

}  // namespace jexobase
