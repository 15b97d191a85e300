#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "api/entity_type.h"

namespace jexobase::jxmail {

// The overall verdict on an opened message.
enum class EmailVerificationStatus : std::uint32_t {
  FATAL = 0,
  WARNING = 1,
  SUCCESS = 2,
};

// The signing state of an opened message.
enum class EmailVerificationCode : std::uint32_t {
  SIGNED = 0,
  REVOKED_KEY_ACTIVE_DEVICE = 1,
  REVOKED_DEVICE = 2,
  UNSIGNED = 3,
};

// Whether a message counts as end-to-end encrypted.
enum class EmailE2EEStatus : std::uint32_t {
  NOT_E2EE = 0,
  IS_E2EE = 1,
};

// The mailbox a message is opened from.
enum class MailboxType : std::uint32_t {
  NONE = 0,
  INCOMING = 1,
  OUTGOING = 2,
  SENT = 3,
};

// The options the host passes when it opens a message.
struct DecryptOptions {
  MailboxType mailbox = MailboxType::NONE;
};

// What was known about an entity's kind when a message was opened.
struct EntityResolution {
  EntityType entity_type = EntityType::UNKNOWN;
  // The entity's associated domain name; empty when none is known.
  std::string adn;
};

// The verification verdict on an opened message, with user-facing texts.
struct EmailVerification {
  EmailVerificationStatus status = EmailVerificationStatus::FATAL;
  EmailVerificationCode code = EmailVerificationCode::UNSIGNED;
  std::string msg;
  EmailE2EEStatus e2ee_status = EmailE2EEStatus::NOT_E2EE;
  std::string delegate_signer;
  bool signer_is_not_delegate = false;
  EntityResolution claimed_signer_resolution;
  EntityResolution current_signer_resolution;
  std::unordered_map<std::string, EntityResolution> verified_recipient_resolutions;
};

}  // namespace jexobase::jxmail
