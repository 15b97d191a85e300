#pragma once

// A stored contact row that is there but cannot be read as a record: a
// required chain tail missing, a time out of range. Older releases and other
// writers of the database leave such rows. It is a database error like any
// other, so every caller that does not expect it refuses; the fingerprint
// check reads it as a change the user can acknowledge, writing the record
// again mends the row, and the contact loader checks a device whose record
// does not read against the chain.

#include <string>

#include "core/own_copy.h"
#include "runtime/db/error.h"

namespace jexobase::contacts {

class UnreadableContactRecord : public WithOwnCopy<UnreadableContactRecord, db::Error> {
 public:
  explicit UnreadableContactRecord(const std::string& message);
  ~UnreadableContactRecord() override;
};

}  // namespace jexobase::contacts
