// A host's failure a worker waits for crosses threads inside a future: the
// worker reads it after its own share of the future is gone, and the
// answering thread frees it. Under the thread sanitizer that must not be
// reported: the standard library's reference counts order the two.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace jexobase::testing_util {
namespace {

TEST(ExceptionAcrossThreadsTest, AFailureReadByTheWaiterAndFreedByTheAnswererIsNoRace) {
  for (int round = 0; round < 50; ++round) {
    auto answer = std::make_unique<std::promise<int>>();
    std::future<int> future = answer->get_future();
    // Relaxed on purpose: nothing but the library's own counts orders the
    // waiter's read before the answerer's free, as between a worker and
    // the host's thread.
    std::atomic<bool> read{false};
    std::size_t length = 0;
    std::thread waiter([&] {
      try {
        std::future<int> mine = std::move(future);
        mine.get();
      } catch (const std::exception& e) {
        length = std::strlen(e.what());
      }
      read.store(true, std::memory_order_relaxed);
    });
    answer->set_exception(std::make_exception_ptr(std::runtime_error("the host's read failed")));
    while (!read.load(std::memory_order_relaxed)) std::this_thread::yield();
    answer.reset();
    waiter.join();
    EXPECT_EQ(length, std::strlen("the host's read failed"));
  }
}

}  // namespace
}  // namespace jexobase::testing_util
