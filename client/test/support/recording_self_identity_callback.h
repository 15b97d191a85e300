#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/participant_info_user_identity.h"
#include "core/error_desc.h"
#include "identity/i_self_identity_callback.h"
#include "raradiver/v1/types.pb.h"

namespace jexobase::testing {

// Keeps every own identity it is told about, in arrival order; safe to call
// from several threads at once.
class RecordingSelfIdentityCallback : public identity::ISelfIdentityCallback {
 public:
  struct Change {
    raradiver::v1::IdentityVisibility visibility;
    ParticipantInfoUserIdentity identity;
    std::optional<ErrorDesc> error;
  };

  void CurrentUserIdentityChanged(const std::shared_ptr<Context>& /*ctx*/,
                                  const raradiver::v1::IdentityVisibility& visibility,
                                  const ParticipantInfoUserIdentity& identity,
                                  const std::optional<ErrorDesc>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back({visibility, identity, error});
  }

  std::vector<Change> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
};

}  // namespace jexobase::testing
