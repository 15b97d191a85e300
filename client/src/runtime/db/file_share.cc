#include "runtime/db/file_share.h"

namespace jexobase::db {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<FileShare>> shares;
};

Registry& registry() {
  // Never destroyed: a connection may close during the process's exit.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_ptr<FileShare> FileShare::Of(const std::string& name) {
  if (name.empty()) return std::make_shared<FileShare>();
  Registry& shares = registry();
  const std::lock_guard<std::mutex> lock(shares.mutex);
  std::weak_ptr<FileShare>& entry = shares.shares[name];
  if (std::shared_ptr<FileShare> share = entry.lock()) {
    // Opened again: the file is in use, and what was to run at its close
    // no longer does.
    share->at_close_ = nullptr;
    return share;
  }
  std::shared_ptr<FileShare> share(new FileShare, [name](FileShare* gone) {
    Registry& left = registry();
    std::function<void()> at_close;
    {
      const std::lock_guard<std::mutex> held(left.mutex);
      at_close = std::move(gone->at_close_);
    }
    delete gone;
    const std::lock_guard<std::mutex> held(left.mutex);
    // A connection opened since may have put a new share in its place: the
    // file is in use again.
    const auto it = left.shares.find(name);
    if (it == left.shares.end() || !it->second.expired()) return;
    left.shares.erase(it);
    if (at_close) at_close();
  });
  entry = share;
  return share;
}

bool FileShare::UnlessOpen(const std::string& name, const std::function<void()>& act,
                           std::function<void()> at_close) {
  Registry& shares = registry();
  // Let go of once the lock is: should the last connection close meanwhile,
  // this is the share's last holder, and its release runs `at_close`.
  std::shared_ptr<FileShare> open;
  const std::lock_guard<std::mutex> lock(shares.mutex);
  const auto found = shares.shares.find(name);
  if (found != shares.shares.end()) {
    if ((open = found->second.lock())) {
      open->at_close_ = std::move(at_close);
      return false;
    }
  }
  act();
  return true;
}

std::size_t FileShare::FilesSharedForTests() {
  Registry& shares = registry();
  const std::lock_guard<std::mutex> lock(shares.mutex);
  return shares.shares.size();
}

}  // namespace jexobase::db
