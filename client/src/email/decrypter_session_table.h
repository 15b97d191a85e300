#pragma once

// The decrypter sessions of one e-mail object: each open PieceDecrypter
// under the id the host knows it by. Ids start at 1 and are never reused.
// The mutex is held only for a lookup or a change of the table, never while
// a decrypter works or is torn down.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace jexobase::jxmail {

class PieceDecrypter;

class DecrypterSessionTable {
 public:
  using ID = std::uint64_t;

  DecrypterSessionTable();
  ~DecrypterSessionTable();
  DecrypterSessionTable(DecrypterSessionTable const&) = delete;
  DecrypterSessionTable& operator=(DecrypterSessionTable const&) = delete;

  // Stores the decrypter under a fresh id.
  ID Add(std::unique_ptr<PieceDecrypter> decrypter);
  // The session's decrypter, shared: a close while the caller uses it frees
  // nothing. Null for an unknown or closed id.
  std::shared_ptr<PieceDecrypter const> Find(ID id) const;
  // An unknown or closed id is ignored. The decrypter is destroyed (its
  // keys wiped) outside the lock, once no query still uses it.
  void Close(ID id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ID, std::shared_ptr<PieceDecrypter const>> sessions_;
  ID last_id_ = 0;
};

}  // namespace jexobase::jxmail
