#pragma once

namespace jexobase {

class MeetingAdapter;

// The list of a host's meetings for their owner: one not yet joined is
// listed while the host holds it, one joined is held until it is left for
// good. Called only while the owner is held.
class IMeetingList {
 public:
  virtual ~IMeetingList() = default;
  // A call of the meeting that only the host's thread may carry out (its
  // Leave, its lock) was asked on one of the library's threads and waits:
  // the owner's next call on a host thread carries it out.
  virtual void OnCallsLeftForAHostThread() = 0;
  // Carries out, on this host thread, the calls of every meeting left for
  // one; nothing on one of the library's threads.
  virtual void CarryOutLeftCalls() = 0;
  // The host joins the meeting of `adapter`: the list holds it from now on.
  virtual void OnJoin(const MeetingAdapter& adapter) = 0;
  // The meeting of `adapter` is left for good: the list lets go of it.
  virtual void OnLeftForGood(const MeetingAdapter& adapter) = 0;
};

}  // namespace jexobase
