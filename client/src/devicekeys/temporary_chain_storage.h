#pragma once

#include <string>
#include <vector>

#include "zududur/cpp/device_key.h"

namespace jexobase {

class GlobalContext;

// What a load of the own user needs to keep the chain it verifies: a
// database connection and a signature-chain inbox. For the object's life, a
// context lacking a database gets the user's own in `cache_dir` (in memory
// for "" and ":memory:"), so that the tails this device stored are the
// floor of the load. It is opened under the first of `keys` it reads under,
// in one checked open (db::OpenUserDB): a file busy or unreadable under a
// key refuses there and says why, rather than being taken as under
// another key. A context lacking an
// inbox gets a fresh one over the database. What the context already has
// stays as it is, so a load beside a running service uses and updates the
// user's own.
class TemporaryChainStorage {
 public:
  // `keys` holds at least one key.
  TemporaryChainStorage(GlobalContext& gctx, const std::string& cache_dir,
                        const std::vector<const DeviceKey*>& keys);
  // Removes the inbox before the database it stores into.
  ~TemporaryChainStorage();
  TemporaryChainStorage(const TemporaryChainStorage&) = delete;
  TemporaryChainStorage& operator=(const TemporaryChainStorage&) = delete;

  // Puts the user's database under `key`, the one this object opened or
  // the context's own, rekeying it unless it is known to be under it
  // already: the record of the device's keys may name `key` alone only
  // once this returned. A failed rekey throws, leaving the file under the
  // key it was under.
  void KeepUnder(const DeviceKey& key);

 private:
  void openDB(const std::string& cache_dir, const std::vector<const DeviceKey*>& keys);
  void remove();

  GlobalContext& gctx_;
  bool added_db_ = false;
  bool added_inbox_ = false;
};

}  // namespace jexobase
