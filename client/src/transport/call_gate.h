#pragma once

#include <condition_variable>
#include <mutex>

namespace jexobase {

// What calls from other threads (the host's answers, cancel callbacks) pass
// through to reach an object that its owner may take down meanwhile.
// Closing the gate turns later calls away and waits for those already
// through, so that the owner may then free what they use. A closed gate may
// be opened again. A new gate is open.
class CallGate {
 public:
  // Held by a call for as long as it is through the gate; false when the
  // call was turned away.
  class Pass {
   public:
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    explicit Pass(CallGate* gate) : gate_(gate) {}
    CallGate* const gate_;
  };

  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  Pass Enter();
  void Open();
  // Never from inside a pass: it would wait for itself.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;
  int inside_ = 0;
};

}  // namespace jexobase
