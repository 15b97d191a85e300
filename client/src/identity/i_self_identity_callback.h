#pragma once

#include <memory>
#include <optional>

#include "core/error_desc.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase {

class Context;
class ParticipantInfoUserIdentity;

namespace identity {

// Receives the identity the meeting identities manager found for the local
// user's own participant. Called from the manager's worker and job threads,
// several at a time; must not throw.
class ISelfIdentityCallback {
 public:
  virtual ~ISelfIdentityCallback() = default;
  // `visibility` is that of the own identity sharing token (the default
  // instance when there is none); `error` is set only on failure.
  virtual void CurrentUserIdentityChanged(const std::shared_ptr<Context>& ctx,
                                          const raradiver::v1::IdentityVisibility& visibility,
                                          const ParticipantInfoUserIdentity& identity,
                                          const std::optional<ErrorDesc>& error) = 0;
};

}  // namespace identity
}  // namespace jexobase
