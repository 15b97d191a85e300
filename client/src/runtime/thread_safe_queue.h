#pragma once

// A first-in, first-out queue of owned objects that any thread may fill and
// one thread drains.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace jexobase {

template <typename T>
class ThreadSafeQueue {
 public:
  void push(std::unique_ptr<T>&& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // The item goes before everything already queued.
  void push_front(std::unique_ptr<T>&& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_front(std::move(item));
    }
    cv_.notify_one();
  }

  // Moves the front item into out and returns true; false when empty (out is
  // then left alone).
  bool try_pop(std::unique_ptr<T>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
      return false;
    }
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // Moves out, in order, every item that `matches`; the others keep their
  // places.
  template <typename Pred>
  std::deque<std::unique_ptr<T>> take_if(Pred const& matches) {
    std::deque<std::unique_ptr<T>> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (matches(**it)) {
        taken.push_back(std::move(*it));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<T>> items_;
};

}  // namespace jexobase
