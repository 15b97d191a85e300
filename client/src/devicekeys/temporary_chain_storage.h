#pragma once

namespace jexobase {

class GlobalContext;

// What a load of the own user needs to keep the chain it verifies: a
// database connection and a signature-chain inbox. For the object's life,
// a context lacking either gets an in-memory database or a fresh inbox over
// the database; what the context already has stays as it is, so a load
// beside a running service uses and updates the user's own.
class TemporaryChainStorage {
 public:
  explicit TemporaryChainStorage(GlobalContext& gctx);
  // Removes the inbox before the database it stores into.
  ~TemporaryChainStorage();
  TemporaryChainStorage(const TemporaryChainStorage&) = delete;
  TemporaryChainStorage& operator=(const TemporaryChainStorage&) = delete;

 private:
  void remove();

  GlobalContext& gctx_;
  bool added_db_ = false;
  bool added_inbox_ = false;
};

}  // namespace jexobase
