#pragma once

namespace jexobase::testing {

class MeetingHub;

// Prints every hub participant's library log lines when the running row has
// failed by the time it goes: what each library did, in its own order, for
// a failure the row's checks alone cannot explain (one seen only under
// load, say). A member declared after the hub goes before it.
class HubLogsOnFailure {
 public:
  explicit HubLogsOnFailure(MeetingHub& hub) : hub_(hub) {}
  ~HubLogsOnFailure();
  HubLogsOnFailure(HubLogsOnFailure const&) = delete;
  HubLogsOnFailure& operator=(HubLogsOnFailure const&) = delete;

 private:
  MeetingHub& hub_;
};

}  // namespace jexobase::testing
