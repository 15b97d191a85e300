#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace jexobase {

class MeetingAdapter;

// The facade's meetings not yet left for good, in the order they were made
// or, once joined, joined: the latest last. A meeting the
// host has not joined is listed only while the host holds it: one it drops
// unjoined is gone with its last reference. From its Join on, the list holds
// it until it is left for good: its threads run until then, and the host's
// last release leaves it at the host's next call.
// Thread-safe; no adapter is destroyed under the list's lock.
class ListedMeetings {
 public:
  void Add(std::shared_ptr<MeetingAdapter> adapter);
  // From now on the list holds `adapter` (still listed, and held by the
  // caller) until Erase; it moves to the end of the list.
  void Hold(const MeetingAdapter& adapter);
  // Takes `adapter` off the list; returns the list's reference, so that the
  // caller lets go of it after the lock.
  std::shared_ptr<MeetingAdapter> Erase(const MeetingAdapter& adapter);
  // The meetings listed, in the list's order.
  std::vector<std::shared_ptr<MeetingAdapter>> Listed();
  // The meetings listed, in the list's order; the list is left empty.
  std::vector<std::shared_ptr<MeetingAdapter>> TakeAll();
  std::size_t Size();

 private:
  struct Entry {
    std::weak_ptr<MeetingAdapter> adapter;
    // Set at Join.
    std::shared_ptr<MeetingAdapter> held;
  };
  // Drops the entries of meetings the host let go of unjoined.
  void pruneLocked();
  // Prunes, then puts the meetings still listed into `listed`, in order;
  // `listed` outlives the lock.
  void collectLocked(std::vector<std::shared_ptr<MeetingAdapter>>& listed);

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace jexobase
