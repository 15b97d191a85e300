#pragma once

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A poll for meeting values ended with some of them still missing: every
// read was answered, so what is missing was never written (or was removed),
// which a failed read is not. Code 1, extended code 111.
class MeetingValuesMissing : public WithOwnCopy<MeetingValuesMissing, InternalError> {
 public:
  MeetingValuesMissing();
  ~MeetingValuesMissing() override;
};

}  // namespace jexobase
