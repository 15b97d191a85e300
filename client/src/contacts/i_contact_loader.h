#pragma once

#include <memory>

#include "api/participant_contact_history.h"
#include "api/participant_info_user.h"
#include "contacts/load_contact_history_arg.h"

namespace jexobase {

class Context;

namespace contacts {

// Tells how well this device already knows a meeting participant.
class IContactLoader {
 public:
  virtual ~IContactLoader() = default;

  virtual ParticipantContactHistory LoadAndVerifyContact(const std::shared_ptr<Context>& ctx,
                                                         const ParticipantInfoUser& participant,
                                                         const LoadContactHistoryArg& arg) = 0;
};

}  // namespace contacts
}  // namespace jexobase
