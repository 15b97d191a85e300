#pragma once

#include <memory>
#include <unordered_set>

#include "core/ordered_mutex.h"
#include "runtime/db/stmt_ptr.h"

namespace jexobase::db::internal {

// The statements of the reads callers hold through one connection (HeldRead),
// kept under the connection's owner lock.
class HeldReads {
 public:
  void Hold(StmtPtr* stmt) { held_.insert(stmt); }
  void Let(StmtPtr* stmt) { held_.erase(stmt); }
  // Ends every held read, its next step or scan failing SQLITE_ABORT: for a
  // handle given up, on which they all were. Finalised, they end their reads
  // without reading the file, and the handle closes as it is let go,
  // holding no lock of the file for as long as the caller keeps them.
  void EndAll();

 private:
  std::unordered_set<StmtPtr*> held_;
};

// The statement of a read its caller holds past the call that made it (a
// Row, the Rows of a query). Each use of it and its end take the
// connection's owner lock, under which the connection may end it first
// (HeldReads::EndAll). It keeps the connection's handle alive.
class HeldRead {
 public:
  // Holding the owner lock.
  HeldRead(StmtPtr stmt, std::shared_ptr<OrderedMutex> owner, std::shared_ptr<HeldReads> held);
  ~HeldRead();
  HeldRead(HeldRead&&) noexcept = default;
  HeldRead& operator=(HeldRead&&) = delete;
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  OrderedMutex& owner() const { return *owner_; }
  // Holding the owner lock: the statement; throws SQLITE_ABORT once the
  // connection ended the read.
  const StmtPtr& stmt() const;

 private:
  // Declared first, so that the statement is finalised before the handle
  // it keeps alive can close.
  std::shared_ptr<OrderedMutex> owner_;
  std::shared_ptr<HeldReads> held_;
  // On the heap, where the held reads find it however the read is moved.
  std::unique_ptr<StmtPtr> stmt_;
};

}  // namespace jexobase::db::internal
