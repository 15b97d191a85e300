#include "facade/listed_meetings.h"

#include <algorithm>
#include <utility>

namespace jexobase {

void ListedMeetings::Add(std::shared_ptr<MeetingAdapter> adapter) {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked();
  entries_.push_back(Entry{adapter, nullptr});
}

void ListedMeetings::Hold(const MeetingAdapter& adapter) {
  // What the lookup locks is let go of after the lock: the host may drop an
  // unjoined meeting at any time.
  std::vector<std::shared_ptr<MeetingAdapter>> seen;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    seen.push_back(it->adapter.lock());
    if (seen.back().get() == &adapter) {
      // A Join of a meeting joined already joins nothing.
      if (it->held) return;
      // Last in the list: of the meetings joined, the one joined last is
      // the one a look-up finds first.
      Entry joined{it->adapter, seen.back()};
      entries_.erase(it);
      entries_.push_back(std::move(joined));
      return;
    }
  }
}

std::shared_ptr<MeetingAdapter> ListedMeetings::Erase(const MeetingAdapter& adapter) {
  std::vector<std::shared_ptr<MeetingAdapter>> seen;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    seen.push_back(it->adapter.lock());
    if (seen.back().get() == &adapter) {
      entries_.erase(it);
      return seen.back();
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<MeetingAdapter>> ListedMeetings::Listed() {
  std::vector<std::shared_ptr<MeetingAdapter>> listed;
  std::lock_guard<std::mutex> lock(mutex_);
  collectLocked(listed);
  return listed;
}

std::vector<std::shared_ptr<MeetingAdapter>> ListedMeetings::TakeAll() {
  std::vector<std::shared_ptr<MeetingAdapter>> listed;
  std::lock_guard<std::mutex> lock(mutex_);
  collectLocked(listed);
  entries_.clear();
  return listed;
}

std::size_t ListedMeetings::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked();
  return entries_.size();
}

void ListedMeetings::collectLocked(std::vector<std::shared_ptr<MeetingAdapter>>& listed) {
  pruneLocked();
  listed.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    if (auto adapter = entry.adapter.lock()) listed.push_back(std::move(adapter));
  }
}

void ListedMeetings::pruneLocked() {
  std::erase_if(entries_, [](const Entry& entry) { return entry.adapter.expired(); });
}

}  // namespace jexobase
