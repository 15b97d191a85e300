#include "runtime/db/held_read.h"

#include <mutex>
#include <utility>

#include "runtime/db/error.h"

namespace jexobase::db::internal {

void HeldReads::EndAll() {
  for (StmtPtr* stmt : held_) stmt->Finalize();
  held_.clear();
}

HeldRead::HeldRead(StmtPtr stmt, std::shared_ptr<OrderedMutex> owner,
                   std::shared_ptr<HeldReads> held)
    : owner_(std::move(owner)),
      held_(std::move(held)),
      stmt_(std::make_unique<StmtPtr>(std::move(stmt))) {
  held_->Hold(stmt_.get());
}

HeldRead::~HeldRead() {
  if (!owner_) return;
  const std::lock_guard<OrderedMutex> lock(*owner_);
  held_->Let(stmt_.get());
  stmt_.reset();
}

const StmtPtr& HeldRead::stmt() const {
  if (stmt_->Finalized()) {
    throw Error("Sqlite: the read ended as its connection gave up the handle it was read through",
                SQLITE_ABORT);
  }
  return *stmt_;
}

}  // namespace jexobase::db::internal
