#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace jexobase::testing {

// A second host thread that lets go of the objects handed to it, one after
// another, while the host's main thread goes on with its loop: a host that
// drops its last reference to a library object wherever it happens to be.
class ReleasingHostThread {
 public:
  ReleasingHostThread();
  // Lets go of what is still in hand, then ends the thread.
  ~ReleasingHostThread();
  ReleasingHostThread(const ReleasingHostThread&) = delete;
  ReleasingHostThread& operator=(const ReleasingHostThread&) = delete;

  // Hands `object` over: the caller's reference is this thread's now.
  void Release(std::shared_ptr<void> object);
  // Whether every object handed over so far has been let go: the main
  // thread pumps its loop until it is, as a release may wait for the loop.
  bool AllReleased() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<void>> in_hand_;
  bool releasing_ = false;
  bool ending_ = false;
  // Last: it starts once the rest is there.
  std::thread thread_;
};

}  // namespace jexobase::testing
