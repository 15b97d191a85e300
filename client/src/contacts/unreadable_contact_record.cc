#include "contacts/unreadable_contact_record.h"

namespace jexobase::contacts {

UnreadableContactRecord::UnreadableContactRecord(const std::string& message)
    : WithOwnCopy(message) {}

UnreadableContactRecord::~UnreadableContactRecord() = default;

}  // namespace jexobase::contacts
