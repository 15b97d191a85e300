#pragma once

#include <mutex>
#include <vector>

namespace jexobase {
class GlobalContext;
}

namespace jexobase::db {

// What the layers above hold in memory for a database file because the
// file refused to store it (a floor the key server already took), kept per
// file (Conn::PerFile) beside what they hold, so that every connection of
// the process to the file sees it. Each such layer names how it stores what
// it holds through a context whose connection is of the file, and every
// context runs those stores before it lets go of its connection
// (GlobalContext): a stop, a sign-out or a connection given back loses
// nothing the file takes by then. Only a process that ends without letting
// go while the file still refuses loses it.
class UnstoredWrites {
 public:
  // Stores what its layer holds for the file through `holder`, keeping held
  // what the file still refuses.
  using Store = void (*)(GlobalContext& holder) noexcept;

  // `store` runs at every let-go of a connection of the file from now on;
  // naming it again changes nothing.
  void Hold(Store store);
  // Runs every store named, in the order first named.
  void StoreThrough(GlobalContext& holder) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Store> stores_;
};

}  // namespace jexobase::db
