#pragma once

#include <atomic>
#include <cstdint>

namespace jexobase {

// Which meeting object a call about a meeting instance comes from. Two
// meeting objects may join one instance in turn (a rejoin) or side by
// side; the instance's marks belong to the one that joined it last, so a
// shutdown or an end from an older one leaves them alone. The default owner
// stands for the instance as a whole: its calls always act.
class MeetingOwner {
 public:
  MeetingOwner() = default;
  // A new owner, distinct from every other one made in the process.
  static MeetingOwner Next() {
    static std::atomic<std::uint64_t> last{0};
    return MeetingOwner(++last);
  }
  bool IsWholeInstance() const { return serial_ == 0; }
  friend bool operator<(MeetingOwner a, MeetingOwner b) { return a.serial_ < b.serial_; }
  friend bool operator==(MeetingOwner a, MeetingOwner b) { return a.serial_ == b.serial_; }
  friend bool operator!=(MeetingOwner a, MeetingOwner b) { return !(a == b); }

 private:
  explicit MeetingOwner(std::uint64_t serial) : serial_(serial) {}
  std::uint64_t serial_ = 0;
};

}  // namespace jexobase
