#include "runtime/db/database_file_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "runtime/db/file_share.h"

namespace jexobase::db {
namespace {

// Fewest stamps held before those of files gone are looked for.
constexpr std::size_t kLookedForPast = 64;

// The stamps of the files this process made that are still there, by
// name, as far as it knows: a file removed behind its back keeps its stamp
// until the name is made again, or a making finds it gone.
struct Makings {
  std::mutex mutex;
  FileMade last = 0;
  std::unordered_map<std::string, FileMade> files;
  // How many stamps are held before the next look for files gone: twice
  // what the last look left, so that each stamp is looked at a bounded
  // number of times per making.
  std::size_t look_past = kLookedForPast;
};

Makings& makings() {
  // Never destroyed: a connection may close during the process's exit.
  static Makings* const instance = new Makings;
  return *instance;
}

// Most links followed to a name, as the system follows them.
constexpr int kMostLinksFollowed = 40;

// Removes the file named `name`, and the stamp of the file that went: under
// the lock a making takes, so that the file removed is the one stamped.
FileMade removeMade(const std::string& name, std::error_code& failed) {
  Makings& all = makings();
  const std::lock_guard<std::mutex> lock(all.mutex);
  std::filesystem::remove(name, failed);
  if (failed) return 0;
  const auto found = all.files.find(name);
  if (found == all.files.end()) return 0;
  return all.files.extract(found).mapped();
}

// The name of what is at `path` itself: the links on the way to it
// followed, not one there.
std::string entryName(const std::string& path) {
  const std::filesystem::path spelled(path);
  return (std::filesystem::path(DatabaseFileName(spelled.parent_path().string())) /
          spelled.filename())
      .string();
}

// Drops the stamps of files gone behind this process's back, once enough
// were added since the last look: what is held stays within twice the
// files made that are there. A file that cannot be looked at keeps its
// stamp. Callers hold the mutex.
void forgetGoneLocked(Makings& all) {
  if (all.files.size() < all.look_past) return;
  for (auto it = all.files.begin(); it != all.files.end();) {
    it = NothingAt(it->first) ? all.files.erase(it) : std::next(it);
  }
  all.look_past = std::max(kLookedForPast, 2 * all.files.size());
}

}  // namespace

std::string DatabaseFileName(const std::string& path) {
  // The links on the way are followed: a `..` past a linked directory is
  // the parent of its target, which no reading of the spelling tells.
  std::filesystem::path name(path);
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    std::error_code unknown;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(name, unknown);
    if (unknown) return name.string();
    name = canonical;
    // A last link whose target is missing is left as it is by the above.
    const std::filesystem::path target = std::filesystem::read_symlink(name, unknown);
    if (unknown) return name.string();
    name = name.parent_path() / target;
  }
  return name.string();
}

FileMade MakeUnlessThere(const std::string& name) {
  Makings& all = makings();
  const std::lock_guard<std::mutex> lock(all.mutex);
  const int made = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made < 0) {
    const auto found = all.files.find(name);
    return found == all.files.end() ? 0 : found->second;
  }
  ::close(made);
  forgetGoneLocked(all);
  return all.files[name] = ++all.last;
}

std::size_t MakingsHeldForTests() {
  Makings& all = makings();
  const std::lock_guard<std::mutex> lock(all.mutex);
  return all.files.size();
}

FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed, FileGone gone) {
  failed.clear();
  const std::string name = entryName(path);
  const auto remove = [name, gone = std::move(gone)](std::error_code& error) {
    const FileMade made = removeMade(name, error);
    if (!error && gone) gone(DatabaseFile{name, made});
  };
  const bool now = FileShare::UnlessOpen(
      name, [&] { remove(failed); },
      [remove] {
        // Nobody is left to hear a failure: the caller's later removal finds
        // the file there again.
        std::error_code ignored;
        remove(ignored);
      });
  if (!now) return FileRemoved::kStillOpen;
  return failed ? FileRemoved::kFailed : FileRemoved::kGone;
}

bool NothingAt(const std::string& path) {
  std::error_code unknown;
  return std::filesystem::status(path, unknown).type() == std::filesystem::file_type::not_found;
}

}  // namespace jexobase::db
