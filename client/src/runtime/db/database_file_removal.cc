#include "runtime/db/database_file_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/db/file_share.h"
#include "runtime/db/test_hook.h"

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

// A directory opened once, by descriptor: what a removal checks and
// removes is named in it, whatever a link on the way to it leads to later.
class HeldDirectory {
 public:
  explicit HeldDirectory(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        error_(fd_ < 0 ? errno : 0) {}
  ~HeldDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  int fd() const { return fd_; }
  // Why it could not be opened; 0 when it was.
  int error() const { return error_; }

 private:
  const int fd_;
  const int error_;
};

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

TestHook<RemovalStep>& removalHook() {
  // Never destroyed: a removal may run during the process's exit.
  static TestHook<RemovalStep>* const instance = new TestHook<RemovalStep>;
  return *instance;
}

void reached(RemovalStep step) { removalHook().Reach(step); }

// Whether the entry named `name` (the file `at`; none when nothing is
// there) is one of `spared`: by its name, or as the file one of them leads
// to.
bool isSpared(const std::string& name, const std::optional<struct stat>& at,
              const std::vector<DatabaseFile>& spared) {
  return std::any_of(spared.begin(), spared.end(), [&](const DatabaseFile& file) {
    struct stat kept {};
    return file.name == name ||
           (at && ((file.opened && file.opened->device == at->st_dev &&
                    file.opened->inode == at->st_ino) ||
                   (::stat(file.name.c_str(), &kept) == 0 && sameFile(kept, *at))));
  });
}

// The one name a removal of `entry` sets what is there aside under: one
// per entry, so that what a failed put-back leaves there is found by every
// later removal of the entry, and names never pile up.
constexpr std::string_view kSetAsidePrefix = ".";
constexpr std::string_view kSetAsideSuffix = ".removing";
std::string setAsideEntry(const std::string& entry) {
  return std::string(kSetAsidePrefix) + entry + std::string(kSetAsideSuffix);
}

// What a removal made of the entry it checked: 0 or what stopped it, and
// whether what it moved aside stays under the set-aside name.
struct Outcome {
  int error = 0;
  bool set_aside = false;
  // What waited under the set-aside name went back to the entry as the file
  // checked left it: it is not yet checked.
  bool put_back = false;
};

// Puts back what an earlier removal left under the set-aside name of
// `entry`, unless something else holds the entry: whether nothing is left
// there.
bool putBackSetAside(const HeldDirectory& dir, const std::string& entry) {
  const std::string aside = setAsideEntry(entry);
  return ::renameat2(dir.fd(), aside.c_str(), dir.fd(), entry.c_str(), RENAME_NOREPLACE) == 0 ||
         errno == ENOENT;
}

// Removes `entry` of `dir` while it is the file `checked` (nothing when
// nothing was there): whether it is, or what stopped it. What is there is
// first moved to the set-aside name, so that the file compared is the file
// removed; one put at the entry since the check goes back untouched, and
// the removal fails for a later one to check again. When the entry is taken
// again before it goes back, it stays set aside, and the removal says so.
Outcome removeChecked(const HeldDirectory& dir, const std::string& entry,
                      const std::optional<struct stat>& checked) {
  if (dir.error() != 0 || !checked) return {};
  const std::string aside = setAsideEntry(entry);
  bool exchanged = false;
  if (::renameat2(dir.fd(), entry.c_str(), dir.fd(), aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return {errno == ENOENT ? 0 : errno};
    // What waits under the set-aside name, which only a removal of the
    // entry could free, changes places with what is there, in one step: it
    // is back at the entry whatever becomes of the file moved aside.
    if (::renameat2(dir.fd(), entry.c_str(), dir.fd(), aside.c_str(), RENAME_EXCHANGE) != 0) {
      return {errno == ENOENT ? 0 : errno};
    }
    exchanged = true;
  }
  reached(RemovalStep::kMovedAside);
  struct stat moved {};
  const int error =
      ::fstatat(dir.fd(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0                  ? errno
      : !sameFile(moved, *checked)                                                          ? EAGAIN
      : ::unlinkat(dir.fd(), aside.c_str(), S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0) != 0 ? errno
                                                                                            : 0;
  if (error == 0) return {0, false, exchanged};
  // Undone as it was done: what waited goes back under the set-aside name.
  const bool back = exchanged ? ::renameat2(dir.fd(), aside.c_str(), dir.fd(), entry.c_str(),
                                            RENAME_EXCHANGE) == 0
                              : putBackSetAside(dir, entry);
  return {error, !back};
}

// Removes `entry` of `dir` while it is the file `checked` (nothing, when
// there is no directory), whose name is `name`, and the stamp of the file
// that went: under the lock a making takes, so that the file removed is the
// one stamped. An empty directory there goes too, as the system's remove
// takes one.
FileMade removeMade(const HeldDirectory& dir, const std::string& entry, const std::string& name,
                    const std::optional<struct stat>& checked, std::error_code& failed,
                    Outcome& outcome) {
  Makings& all = makings();
  const std::lock_guard<std::mutex> lock(all.mutex);
  outcome = removeChecked(dir, entry, checked);
  if (outcome.error != 0) {
    failed.assign(outcome.error, std::system_category());
    return 0;
  }
  const auto found = all.files.find(name);
  if (found == all.files.end()) return 0;
  return all.files.extract(found).mapped();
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

namespace {

// RemoveDatabaseFile; what waited set aside and came back to the entry as
// its file went is checked then when `check_what_came_back`, once.
FileRemoved removeDatabaseFile(const std::string& path, std::error_code& failed,
                               const FileGone& gone, const std::vector<DatabaseFile>& spared,
                               bool check_what_came_back) {
  failed.clear();
  const std::filesystem::path spelled(path);
  const std::string parent =
      spelled.parent_path().empty() ? std::string(".") : spelled.parent_path().string();
  const std::string entry = spelled.filename().string();
  const auto dir = std::make_shared<const HeldDirectory>(parent);
  // No directory there: nothing is, and nothing is removed.
  const bool held = dir->error() == 0;
  if (!held && dir->error() != ENOENT && dir->error() != ENOTDIR) {
    failed.assign(dir->error(), std::system_category());
    return FileRemoved::kFailed;
  }
  reached(RemovalStep::kDirectoryHeld);
  // The name is that of the directory held: one led elsewhere since it was
  // opened names another, and what this removal checks and removes would
  // not be what it names.
  const std::string dir_name = DatabaseFileName(parent);
  struct stat held_dir {};
  struct stat named_dir {};
  if (held && (::fstat(dir->fd(), &held_dir) != 0 || ::stat(dir_name.c_str(), &named_dir) != 0 ||
               !sameFile(held_dir, named_dir))) {
    failed = std::make_error_code(std::errc::resource_unavailable_try_again);
    return FileRemoved::kFailed;
  }
  const std::string name = (std::filesystem::path(dir_name) / entry).string();
  // What an earlier removal could not put back goes back first, and is
  // checked as what is there; while the entry is taken, it changes places
  // with what is there as that goes, and is checked next.
  if (held) {
    const std::lock_guard<std::mutex> lock(makings().mutex);
    if (!putBackSetAside(*dir, entry) && errno != EEXIST) {
      failed.assign(errno, std::system_category());
      return FileRemoved::kSetAside;
    }
  }
  // Nothing there is spared by name alone.
  std::optional<struct stat> at;
  if (held) {
    at.emplace();
    if (::fstatat(dir->fd(), entry.c_str(), &*at, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        failed.assign(errno, std::system_category());
        return FileRemoved::kFailed;
      }
      at.reset();
    }
  }
  if (isSpared(name, at, spared)) return FileRemoved::kSpared;
  reached(RemovalStep::kChecked);
  const auto remove = [dir, entry, name, at, gone](std::error_code& error, Outcome& outcome) {
    const FileMade made = removeMade(*dir, entry, name, at, error, outcome);
    if (!error && gone) gone(DatabaseFile{name, made});
  };
  Outcome outcome;
  const bool now = FileShare::UnlessOpen(
      name, [&] { remove(failed, outcome); },
      [remove] {
        // Nobody is left to hear a failure: the caller's later removal finds
        // the file there again, or what was set aside, and tells.
        std::error_code ignored;
        Outcome ignored_outcome;
        remove(ignored, ignored_outcome);
      });
  if (!now) return FileRemoved::kStillOpen;
  if (outcome.set_aside) return FileRemoved::kSetAside;
  if (failed) return FileRemoved::kFailed;
  // What waited is back at the entry, unchecked: checked now as what is
  // there, as a removal that found the entry free would have.
  if (!outcome.put_back) return FileRemoved::kGone;
  if (check_what_came_back) return removeDatabaseFile(path, failed, gone, spared, false);
  failed = std::make_error_code(std::errc::resource_unavailable_try_again);
  return FileRemoved::kFailed;
}

}  // namespace

FileRemoved RemoveDatabaseFile(const std::string& path, std::error_code& failed, FileGone gone,
                               const std::vector<DatabaseFile>& spared) {
  return removeDatabaseFile(path, failed, std::move(gone), spared, true);
}

void SetRemovalHookForTests(std::function<void(RemovalStep)> hook) {
  removalHook().Set(std::move(hook));
}

std::string SetAsideName(const std::string& path) {
  const std::filesystem::path spelled(path);
  return (spelled.parent_path() / setAsideEntry(spelled.filename().string())).string();
}

std::optional<std::string> SetAsideFrom(const std::string& entry) {
  const std::string_view name(entry);
  if (name.size() <= kSetAsidePrefix.size() + kSetAsideSuffix.size() ||
      name.substr(0, kSetAsidePrefix.size()) != kSetAsidePrefix ||
      name.substr(name.size() - kSetAsideSuffix.size()) != kSetAsideSuffix) {
    return std::nullopt;
  }
  return std::string(name.substr(kSetAsidePrefix.size(),
                                 name.size() - kSetAsidePrefix.size() - kSetAsideSuffix.size()));
}

bool NothingAt(const std::string& path) {
  std::error_code unknown;
  return std::filesystem::status(path, unknown).type() == std::filesystem::file_type::not_found;
}

}  // namespace jexobase::db
