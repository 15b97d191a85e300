/*
 * Closes a session on destruction unless the host was told its id.
 */
#include "email/unanswered_session.h"

#include <utility>

#include "email/decrypter_session_table.h"

namespace jexobase::jxmail {

UnansweredSession::UnansweredSession(std::weak_ptr<DecrypterSessionTable> table, std::uint64_t id)
    : table_(std::move(table)), id_(id) {}

UnansweredSession::~UnansweredSession() {
  if (told_) return;
  // The locked pointer keeps the table alive until Close returns.
  if (const std::shared_ptr<DecrypterSessionTable> table = table_.lock()) table->Close(id_);
}

void UnansweredSession::Told() { told_ = true; }

}  // namespace jexobase::jxmail
