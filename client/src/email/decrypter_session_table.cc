#include "email/decrypter_session_table.h"

#include <utility>

#include "email/piece_decrypter.h"

namespace jexobase::jxmail {

DecrypterSessionTable::DecrypterSessionTable() = default;

DecrypterSessionTable::~DecrypterSessionTable() = default;

DecrypterSessionTable::ID DecrypterSessionTable::Add(std::unique_ptr<PieceDecrypter> decrypter) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const ID id = ++last_id_;
  sessions_[id] = std::move(decrypter);
  return id;
}

std::shared_ptr<PieceDecrypter const> DecrypterSessionTable::Find(ID id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

void DecrypterSessionTable::Close(ID id) {
  std::shared_ptr<PieceDecrypter const> closed;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    closed = std::move(found->second);
    sessions_.erase(found);
  }
}

}  // namespace jexobase::jxmail
