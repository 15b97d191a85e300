#pragma once

#include <memory>
#include <string>

namespace jexobase {

struct ShutdownMeetingMapKey;

class HostGate;
class IJexoMeetingApp;

// A host call that a worker packed up for the host's main thread; the host
// adapter queues it and delivers it on the next Heartbeat.
class JexoAppEvent {
 public:
  virtual ~JexoAppEvent();
  // Makes the host call.
  virtual void Pump();
  // Whether the shutdown of the instance `key` (of every instance when `all`)
  // stops this event; an event that stops is never delivered, and wakes its
  // waiter with the shutdown exception. An instance's own shutdown (its
  // meeting left) stops every event of that instance; the shutdown of every
  // instance stops only the reads a worker waits on.
  virtual bool ShutdownMeeting(const ShutdownMeetingMapKey& key, bool all);
  // Whether the host's last release of the meeting whose app is `app` stops
  // this event, as its instance's shutdown would; the host may free the app
  // once the release returns.
  virtual bool ReleaseMeetingApp(const IJexoMeetingApp* app);
  // The event's class name.
  virtual std::string GetType() const;
  // A one-line description for logs; never carries a value.
  virtual std::string Printf() const;
  // The meeting instance whose app the event calls; null for none.
  virtual const ShutdownMeetingMapKey* Instance() const;
  // That app, whose meeting's life the event belongs to; null for none.
  virtual const IJexoMeetingApp* MeetingApp() const;

  // The gate of that instance's life the event was handed over in (null:
  // none), which its host call passes besides the adapter's own: the leave
  // that ends the life waits for the call, or turns it away.
  void SetLife(std::shared_ptr<HostGate> life);
  const std::shared_ptr<HostGate>& Life() const { return life_; }

 private:
  std::shared_ptr<HostGate> life_;
};

}  // namespace jexobase
