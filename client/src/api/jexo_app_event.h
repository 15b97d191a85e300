#pragma once

#include <string>

namespace jexobase {

// A host call that a worker packed up for the host's main thread; the host
// adapter queues it and delivers it on the next Heartbeat.
class JexoAppEvent {
 public:
  virtual ~JexoAppEvent();
  // Makes the host call.
  virtual void Pump();
  // The event's class name.
  virtual std::string GetType() const;
  // A one-line description for logs; never carries a value.
  virtual std::string Printf() const;
};

}  // namespace jexobase
