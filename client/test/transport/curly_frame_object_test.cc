#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/entry_call.h"
#include "core/frame_object_check.h"
#include "core/lifecycle.h"
#include "runtime/mail_app_slots.h"
#include "runtime/thread.h"
#include "support/check_failure.h"
#include "support/fake_web_service.h"
#include "support/recording_jxmail_app.h"
#include "transport/curly.h"
#include "transport/curly_http_request.h"

namespace jexobase::testing {
namespace {

// Two entry objects: the one a frame is for (`mine`) and another whose
// layer may carry it (`other`), each with the gate of its own life.
struct TwoObjects {
  Lifecycle mine{[] {}, [] {}, [] {}};
  Lifecycle other{[] {}, [] {}, [] {}};
  RecordingJxmailApp mine_app;
};

// Which layer carries the frame.
enum class Layer {
  kMine,            // bound to the gate of the object the frame is for
  kOther,           // bound to the other object's gate only
  kUngated,         // bound to no gate
  kOtherMailSlots,  // the other's, with the frame's object holding its mail slot
};

// Where the frame's Context is made.
enum class Made {
  kInACall,       // inside a public call of the object
  kInItsInit,     // inside the object's Init
  kOutsideCalls,  // outside every call: no object is recorded
  kOnItsWorker,   // on a library thread a call of the object started, after it
  kForAGoneOne,   // in a call of a third object, destroyed before the frame
};

struct FrameCase {
  const char* name;
  Layer layer;
  Made made;
  Context::SourceApplication src_app;
  // Sent from another thread, with a Clone.
  bool cloned_elsewhere;
  bool reported;
};

std::ostream& operator<<(std::ostream& out, const FrameCase& c) { return out << c.name; }

std::shared_ptr<Context> MakeContext(TwoObjects& objects, const FrameCase& c) {
  std::shared_ptr<Context> ctx;
  const auto make = [&] { ctx = Context::NewWorkerThreadContext(c.src_app); };
  switch (c.made) {
    case Made::kInACall: {
      const EntryCall call(objects.mine);
      make();
      break;
    }
    case Made::kInItsInit:
      objects.mine.Init(
          [&] {
            make();
            return false;
          },
          [](const std::string&) {});
      break;
    case Made::kOutsideCalls:
      make();
      break;
    case Made::kForAGoneOne: {
      Lifecycle gone{[] {}, [] {}, [] {}};
      const EntryCall call(gone);
      make();
      break;
    }
    case Made::kOnItsWorker: {
      std::optional<Thread> worker;
      {
        const EntryCall call(objects.mine);
        worker.emplace("worker", make);
      }
      worker->join();
      break;
    }
  }
  return ctx;
}

class CurlyFrameObjectTest : public ::testing::TestWithParam<FrameCase> {
 protected:
  KeptCheckFailures reports{"reached the host without a pass of its own object's gate"};
};

// Every frame handed to the host passes the gate of the object it is for,
// not merely a gate its thread holds: a frame of one object carried by
// another's layer, or by one with no gate, is reported, in a public call,
// in an Init, on a worker that took the work over with a Clone and on a
// worker the object started; so is a frame through a gate for no object,
// or for an object already gone.
TEST_P(CurlyFrameObjectTest, AFrameIsReportedUnlessItPassesItsOwnObjectsGate) {
  const FrameCase& c = GetParam();
  TwoObjects objects;
  FakeWebService web;
  web.PushHTTPAnswer(FakeHTTPAnswer::Fault(FakeAnswerFault::kNoAnswer));
  auto slots = std::make_shared<MailAppSlots>();
  slots->jxmail.Claim(&objects.mine, &objects.mine_app, objects.mine.HostCalls());
  {
    Curly layer(nullptr);
    switch (c.layer) {
      case Layer::kMine:
        web.Bind(layer.Init(&web, objects.mine.HostCalls()));
        break;
      case Layer::kOther:
        web.Bind(layer.Init(&web, objects.other.HostCalls()));
        break;
      case Layer::kUngated:
        web.Bind(layer.Init(&web));
        break;
      case Layer::kOtherMailSlots:
        web.Bind(layer.Init(&web, objects.other.HostCalls(), slots));
        break;
    }
    const std::shared_ptr<Context> ctx = MakeContext(objects, c);
    reports.clear();
    const auto send = [&layer](const std::shared_ptr<Context>& with) {
      layer.Do(CurlyHTTPRequest::Get(with, "https://keys.example/v1/ping", {}));
    };
    if (c.cloned_elsewhere) {
      std::thread worker([&] { send(ctx->CloneToWorker()); });
      worker.join();
    } else {
      send(ctx);
    }
    EXPECT_EQ(reports.failures().size(), c.reported ? 1u : 0u);
    web.Stop();
  }
}

constexpr Context::SourceApplication kService = Context::JB_SERVICE;
constexpr Context::SourceApplication kMail = Context::JB_JXMAIL;

INSTANTIATE_TEST_SUITE_P(
    Frames, CurlyFrameObjectTest,
    ::testing::Values(
        FrameCase{"ItsOwnLayer", Layer::kMine, Made::kInACall, kService, false, false},
        FrameCase{"ItsOwnLayerFromItsInit", Layer::kMine, Made::kInItsInit, kService, false, false},
        FrameCase{"ItsOwnLayerOnAWorker", Layer::kMine, Made::kInACall, kService, true, false},
        FrameCase{"AnotherObjectsLayer", Layer::kOther, Made::kInACall, kService, false, true},
        FrameCase{"AnotherObjectsLayerFromItsInit", Layer::kOther, Made::kInItsInit, kService,
                  false, true},
        FrameCase{"AnotherObjectsLayerOnAWorker", Layer::kOther, Made::kInACall, kService, true,
                  true},
        FrameCase{"ALayerWithoutAGate", Layer::kUngated, Made::kInACall, kService, false, true},
        FrameCase{"TheSlotItHolds", Layer::kOtherMailSlots, Made::kInACall, kMail, false, false},
        FrameCase{"TheSlotItHoldsOnAWorker", Layer::kOtherMailSlots, Made::kInACall, kMail, true,
                  false},
        FrameCase{"NamingAnApplicationWithoutItsSlot", Layer::kOtherMailSlots, Made::kInACall,
                  kService, false, true},
        FrameCase{"ItsOwnLayerFromItsWorker", Layer::kMine, Made::kOnItsWorker, kService, false,
                  false},
        FrameCase{"AnotherObjectsLayerFromItsWorker", Layer::kOther, Made::kOnItsWorker, kService,
                  false, true},
        FrameCase{"AGateButNoObjectRecorded", Layer::kOther, Made::kOutsideCalls, kService,
                  false, true},
        FrameCase{"AGateButNoObjectRecordedOnAWorker", Layer::kOther, Made::kOutsideCalls,
                  kService, true, true},
        FrameCase{"AnObjectGone", Layer::kOther, Made::kForAGoneOne, kService, false, true},
        FrameCase{"AnObjectGoneOnAWorker", Layer::kOther, Made::kForAGoneOne, kService, true,
                  true},
        FrameCase{"NoGateAndNoObjectRecorded", Layer::kUngated, Made::kOutsideCalls, kService,
                  false, false}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase::testing
