#pragma once

#include <memory>

#include "contacts/sql_contact_storage.h"

namespace jexobase {
class GlobalContext;
}

namespace jexobase::testing {

// The contact store of a user's context over a fresh SQLCipher ":memory:"
// database, keyed under a device key of its own, as the contact components
// are tested against it.
class ContactStoreContext {
 public:
  // Opens the database of `gctx` (kept by the caller, its user id set).
  explicit ContactStoreContext(GlobalContext& gctx);

  contacts::SQLContactStorage& store() { return *store_; }

 private:
  std::unique_ptr<contacts::SQLContactStorage> store_;
};

}  // namespace jexobase::testing
