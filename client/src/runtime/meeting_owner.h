#pragma once

#include <atomic>
#include <cstdint>

namespace jexobase {

class IJexoMeetingApp;

// Which meeting object a call about a meeting instance comes from. Two
// meeting objects may join one instance in turn (a rejoin) or side by
// side; the instance's marks belong to the one that joined it last, so a
// shutdown or an end from an older one leaves them alone. The default owner
// stands for the instance as a whole: its calls always act. An owner also
// names the app the host gave its meeting object, which everything the
// meeting makes names too: its work is told from that of another meeting
// object of the instance by it.
class MeetingOwner {
 public:
  MeetingOwner() = default;
  // A new owner for a meeting object of `app`, distinct from every other
  // one made in the process.
  static MeetingOwner Next(const IJexoMeetingApp* app = nullptr) {
    static std::atomic<std::uint64_t> last{0};
    return MeetingOwner(++last, app);
  }
  bool IsWholeInstance() const { return serial_ == 0; }
  const IJexoMeetingApp* App() const { return app_; }
  friend bool operator<(MeetingOwner a, MeetingOwner b) { return a.serial_ < b.serial_; }
  friend bool operator==(MeetingOwner a, MeetingOwner b) { return a.serial_ == b.serial_; }
  friend bool operator!=(MeetingOwner a, MeetingOwner b) { return !(a == b); }

 private:
  MeetingOwner(std::uint64_t serial, const IJexoMeetingApp* app) : serial_(serial), app_(app) {}
  std::uint64_t serial_ = 0;
  const IJexoMeetingApp* app_ = nullptr;
};

}  // namespace jexobase
