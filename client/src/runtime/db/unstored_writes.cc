#include "runtime/db/unstored_writes.h"

#include <algorithm>

namespace jexobase::db {

void UnstoredWrites::Hold(Store store) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(stores_.begin(), stores_.end(), store) == stores_.end()) stores_.push_back(store);
}

void UnstoredWrites::StoreThrough(GlobalContext& holder) const {
  std::vector<Store> stores;
  {
    // Copied: a store may name another.
    const std::lock_guard<std::mutex> lock(mutex_);
    stores = stores_;
  }
  for (const Store store : stores) store(holder);
}

}  // namespace jexobase::db
