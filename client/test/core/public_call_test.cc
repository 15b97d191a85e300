#include "core/public_call.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace jexobase {
namespace {

// Stands for an entry object; only its address matters.
struct Object {
  virtual ~Object() = default;
};

TEST(PublicCallTest, AStepOutsideAnyCallRunsAtOnce) {
  Object object;
  bool ran = false;
  PublicCall::AtOutermost(&object, [&] {
    EXPECT_TRUE(PublicCall::StepPending(&object));
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(PublicCall::StepPending(&object));
}

TEST(PublicCallTest, StepsWaitForTheOutermostCallAndRunInTheOrderAsked) {
  Object first;
  Object second;
  std::vector<std::string> order;
  {
    const PublicCall outer;
    {
      const PublicCall inner;
      PublicCall::AtOutermost(&first, [&] { order.push_back("first"); });
    }
    EXPECT_TRUE(order.empty()) << "ran when an inner call returned";
    EXPECT_TRUE(PublicCall::StepPending(&first));
    EXPECT_FALSE(PublicCall::StepPending(&second));
    PublicCall::AtOutermost(&second, [&] { order.push_back("second"); });
    order.push_back("outer returns");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"outer returns", "first", "second"}));
  EXPECT_FALSE(PublicCall::StepPending(&first));
}

// A step runs as an outermost call of its own: what its own callbacks ask
// for waits until it returns, then runs before the steps asked after it.
TEST(PublicCallTest, AStepAskedInsideAStepWaitsForIt) {
  Object object;
  Object other;
  std::vector<std::string> order;
  {
    const PublicCall outer;
    PublicCall::AtOutermost(&object, [&] {
      const PublicCall inside_the_step;
      PublicCall::AtOutermost(&object, [&] { order.push_back("init"); });
      order.push_back("uninit");
    });
    PublicCall::AtOutermost(&other, [&] { order.push_back("other"); });
  }
  EXPECT_EQ(order, (std::vector<std::string>{"uninit", "other", "init"}));
}

TEST(PublicCallTest, AThrowingStepStopsNoneOfTheOthers) {
  Object object;
  bool later_ran = false;
  {
    const PublicCall outer;
    PublicCall::AtOutermost(&object, [] { throw std::runtime_error("step failed"); });
    PublicCall::AtOutermost(&object, [&] { later_ran = true; });
  }
  EXPECT_TRUE(later_ran);
  EXPECT_FALSE(PublicCall::StepPending(&object));
}

// Calls on another thread neither hold back nor carry out this thread's
// steps.
TEST(PublicCallTest, EachThreadCountsItsOwnCalls) {
  Object object;
  bool ran = false;
  const PublicCall outer;
  std::thread other([&] {
    EXPECT_FALSE(PublicCall::StepPending(&object));
    PublicCall::AtOutermost(&object, [&] { ran = true; });
    EXPECT_TRUE(ran) << "another thread's call held the step back";
  });
  other.join();
}

// A host that releases its object from a destructor run at the thread's end,
// after the thread's other thread-local objects are gone: made before the
// thread's first call, this one is destroyed after the library's.
struct CallsAtThreadEnd {
  ~CallsAtThreadEnd() {
    Object object;
    const PublicCall outer;
    PublicCall::AtOutermost(&object, [this] { *ran = true; });
    EXPECT_TRUE(PublicCall::Inside());
  }
  bool* ran = nullptr;
};

TEST(PublicCallTest, ACallFromADestructorAtTheThreadsEndRunsItsSteps) {
  bool ran = false;
  std::thread([&] {
    thread_local CallsAtThreadEnd at_end;
    at_end.ran = &ran;
    Object object;
    const PublicCall call;
    PublicCall::AtOutermost(&object, [] {});
  }).join();
  EXPECT_TRUE(ran);
}

// Whichever base names the object, its steps are found.
TEST(PublicCallTest, AnyBaseNamesTheWholeObject) {
  struct Left {
    virtual ~Left() = default;
    int left = 0;
  };
  struct Right {
    virtual ~Right() = default;
    int right = 0;
  };
  struct Both : Left, Right {};
  Both both;
  const PublicCall outer;
  PublicCall::AtOutermost(static_cast<Right*>(&both), [] {});
  EXPECT_TRUE(PublicCall::StepPending(static_cast<Left*>(&both)));
  EXPECT_TRUE(PublicCall::StepPending(&both));
}

}  // namespace
}  // namespace jexobase
