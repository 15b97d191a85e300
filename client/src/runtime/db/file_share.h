#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace jexobase::db {

// What every connection of the process to one database file holds in
// common: one T of each type asked for, made on first use. The rows behind
// it are the file's, whichever connection wrote them, so what guards them
// is the file's too; connections to other files never wait for it. It is
// given back when the last connection to its file closes.
class FileShare {
 public:
  FileShare() = default;
  FileShare(const FileShare&) = delete;
  FileShare& operator=(const FileShare&) = delete;

  // The share of the database file named `name` (DatabaseFileName, as a
  // connection fixed it at its open), taken as it is; an empty one (a
  // database in memory) is a share of its own.
  static std::shared_ptr<FileShare> Of(const std::string& name);

  // Runs `act` unless a connection of the process has the file named `name`
  // open, and whether it ran. No connection takes a share of the file while
  // it runs. When one has it open, `at_close` runs instead as the file's last
  // connection closes, unless a connection opens it again before then (the
  // file is in use again), and with the same guarantee.
  static bool UnlessOpen(const std::string& name, const std::function<void()>& act,
                         std::function<void()> at_close);

  // How many files have a share now.
  static std::size_t FilesSharedForTests();

  template <typename T>
  std::shared_ptr<T> Get(const std::shared_ptr<FileShare>& self) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<void>& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::shared_ptr<T>(self, static_cast<T*>(slot.get()));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
  // What runs as the last connection closes; guarded by the registry's lock.
  std::function<void()> at_close_;
};

}  // namespace jexobase::db
