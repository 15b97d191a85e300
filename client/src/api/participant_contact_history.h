#pragma once

#include <cstdint>
#include <string>

#include "api/contact_history_status.h"
#include "core/export.h"

namespace jexobase {

// What the local contact records say about a meeting participant. Times are
// milliseconds since 1970-01-01 UTC.
struct JEXOBASE_EXPORT ParticipantContactHistory {
  ContactHistoryStatus history_status = ContactHistoryStatus::PENDING;
  int64_t ctime = 0;  // when the contact was first recorded
  int64_t mtime = 0;  // when the contact record last changed
  uint32_t meeting_count = 0;

  std::string printf() const;
};

}  // namespace jexobase
