#include "runtime/mail_app_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/host_gate.h"
#include "core/library_thread.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"
#include "support/wait_for_cancel.h"

namespace jexobase::testing {
namespace {

// What a host call made for an application (a web request) takes of the
// mail slots' gates.
enum class Expect {
  kNoPass,    // made without a holder's pass
  kHeldPass,  // made under the holder's pass, which its cut-off waits for
  kRefused,   // the holder let go of the host: the call is not made
};

struct SlotsRig {
  RecordingJxmailApp jxmail_app;
  RecordingVoicemailApp voicemail_app;
  std::shared_ptr<HostGate> gate = std::make_shared<HostGate>();
  int holder = 0;
};

struct HolderCase {
  const char* name;
  Context::SourceApplication src_app;
  std::function<std::unique_ptr<MailAppSlots>(SlotsRig&)> make;
  Expect expect;
};

std::ostream& operator<<(std::ostream& out, const HolderCase& c) { return out << c.name; }

std::unique_ptr<MailAppSlots> ClaimedBoth(SlotsRig& rig) {
  auto slots = std::make_unique<MailAppSlots>();
  slots->jxmail.Claim(&rig.holder, &rig.jxmail_app, rig.gate);
  slots->voicemail.Claim(&rig.holder, &rig.voicemail_app, rig.gate);
  return slots;
}

// Whether a thread other than this one, closing the gate, finds a host call
// under way here.
bool ACallIsUnderWayHere(HostGate& gate) {
  const std::uint64_t life = gate.Close();
  bool none = false;
  std::thread other(
      [&] { none = gate.AwaitCallsElsewhere(life, *g_systemClock, std::chrono::milliseconds(0)); });
  other.join();
  return !none;
}

class MailAppSlotsHolderTest : public ::testing::TestWithParam<HolderCase> {};

TEST_P(MailAppSlotsHolderTest, AHostCallForAnApplicationPassesItsHoldersGate) {
  SlotsRig rig;
  const std::unique_ptr<MailAppSlots> slots = GetParam().make(rig);
  Expect got = Expect::kRefused;
  bool under_way = false;
  try {
    const std::optional<HostGate::Pass> pass =
        slots->EnterHolderOf(GetParam().src_app, slots->HolderOfCallFor(GetParam().src_app));
    got = pass ? Expect::kHeldPass : Expect::kNoPass;
    under_way = pass && *pass && ACallIsUnderWayHere(*rig.gate);
  } catch (ClientException const&) {
    // The holder let go of the host.
  }
  EXPECT_EQ(got, GetParam().expect);
  if (got == Expect::kHeldPass) {
    EXPECT_TRUE(under_way) << "the holder's cut-off would not wait for the call";
  }
}

const HolderCase kHolderCases[] = {
    {"Email_Holder", Context::JB_JXMAIL, ClaimedBoth, Expect::kHeldPass},
    {"Voicemail_Holder", Context::JB_VOICEMAIL, ClaimedBoth, Expect::kHeldPass},
    {"Email_GateClosed", Context::JB_JXMAIL,
     [](SlotsRig& rig) {
       auto slots = ClaimedBoth(rig);
       rig.gate->Close();
       return slots;
     },
     Expect::kRefused},
    {"Voicemail_Released", Context::JB_VOICEMAIL,
     [](SlotsRig& rig) {
       auto slots = ClaimedBoth(rig);
       slots->voicemail.Release(&rig.holder);
       return slots;
     },
     Expect::kRefused},
    {"Email_NeverClaimed", Context::JB_JXMAIL,
     [](SlotsRig&) { return std::make_unique<MailAppSlots>(); }, Expect::kRefused},
    // A queue of the e-mail app's own: the slot has no holder to pass.
    {"Email_SetForGood", Context::JB_JXMAIL,
     [](SlotsRig& rig) { return std::make_unique<MailAppSlots>(&rig.jxmail_app); },
     Expect::kNoPass},
    // The service's own calls pass no holder's gate, even beside a closed
    // one.
    {"Service_BesideAClosedHolder", Context::JB_SERVICE,
     [](SlotsRig& rig) {
       auto slots = ClaimedBoth(rig);
       rig.gate->Close();
       return slots;
     },
     Expect::kNoPass},
};

INSTANTIATE_TEST_SUITE_P(EveryApplication, MailAppSlotsHolderTest,
                         ::testing::ValuesIn(kHolderCases),
                         [](const ::testing::TestParamInfo<HolderCase>& info) {
                           return std::string(info.param.name);
                         });

// What became of the holding of a slot that a library thread's work is
// bound to, before that thread makes its host call.
enum class LaterHolding {
  kStillHeld,
  // The slots went, and new ones were made at their address, which an
  // object made at the gone holder's address claims.
  kSlotsMadeAgainInPlace,
  // The holder let go, and an object made at its address claims the slot.
  kHolderMadeAgainInPlace,
  // The holder let go, and claims the slot again for its next life (an
  // Uninit, then an Init).
  kHoldersNextLife,
};

struct LaterHoldingCase {
  const char* name;
  Context::SourceApplication src_app;
  LaterHolding later;
};

std::ostream& operator<<(std::ostream& out, const LaterHoldingCase& c) { return out << c.name; }

// The slots and their holder in blocks of their own, so that new ones can
// be made where the old ones were, as an allocator hands a freed block out
// again.
struct InPlace {
  alignas(MailAppSlots) std::byte slots_block[sizeof(MailAppSlots)];
  RecordingJxmailApp jxmail_app;
  RecordingVoicemailApp voicemail_app;
  MailAppSlots* slots = new (slots_block) MailAppSlots();
  int holder = 0;

  InPlace() = default;
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  ~InPlace() { slots->~MailAppSlots(); }

  void Claim(Context::SourceApplication src_app, std::shared_ptr<HostGate> gate) {
    const bool claimed = src_app == Context::JB_JXMAIL
                             ? slots->jxmail.Claim(&holder, &jxmail_app, std::move(gate))
                             : slots->voicemail.Claim(&holder, &voicemail_app, std::move(gate));
    ASSERT_TRUE(claimed);
  }
  void Release(Context::SourceApplication src_app) {
    if (src_app == Context::JB_JXMAIL) {
      slots->jxmail.Release(&holder);
    } else {
      slots->voicemail.Release(&holder);
    }
  }
  void MakeSlotsAgain() {
    slots->~MailAppSlots();
    slots = new (slots_block) MailAppSlots();
  }
  // Whether a call for `src_app` on this thread would reach the host app
  // of the slot now, through the queue (a task's callback) or the web
  // layer.
  bool ReachesTheApp(Context::SourceApplication src_app) const {
    const bool through_the_queue = src_app == Context::JB_JXMAIL
                                       ? slots->HoldOnThisThread(slots->jxmail).app != nullptr
                                       : slots->HoldOnThisThread(slots->voicemail).app != nullptr;
    bool through_the_web_layer = false;
    try {
      through_the_web_layer =
          slots->EnterHolderOf(src_app, slots->HolderOfCallFor(src_app)).has_value();
    } catch (ClientException const&) {
      // Refused: the holder of the work let go of the host.
    }
    return through_the_queue || through_the_web_layer;
  }
};

class MailAppSlotsLaterHoldingTest : public ::testing::TestWithParam<LaterHoldingCase> {};

// A library thread that an object's work started is bound to that work's
// holding of the slot for its whole life. Whatever holds the slot once
// that holding ended (an object made at the gone holder's address, in
// slots made at the gone slots' address, or the holder itself in its next
// life) is another's: the thread's calls reach none of them.
TEST_P(MailAppSlotsLaterHoldingTest, AThreadBoundToAnEndedHoldingReachesNoLaterHolder) {
  const LaterHoldingCase& row = GetParam();
  InPlace rig;
  const std::shared_ptr<HostGate> first_gate = std::make_shared<HostGate>();
  rig.Claim(row.src_app, first_gate);

  std::promise<void> changed;
  std::future<void> go_on = changed.get_future();
  std::promise<bool> reached;
  std::thread started;
  {
    const MailAppSlots::ThreadBinding work =
        rig.slots->BindThisThread(rig.slots->HolderOfCallFor(row.src_app));
    started = LibraryThread::Start(LibraryThread::Role::kJoinedByATakeDown, [&] {
      if (go_on.wait_for(testing_util::kHangLimit) != std::future_status::ready) {
        reached.set_value(false);
        return;
      }
      reached.set_value(rig.ReachesTheApp(row.src_app));
    });
  }

  const std::shared_ptr<HostGate> next_gate = std::make_shared<HostGate>();
  switch (row.later) {
    case LaterHolding::kStillHeld:
      break;
    case LaterHolding::kSlotsMadeAgainInPlace:
      first_gate->Close();
      rig.Release(row.src_app);
      rig.MakeSlotsAgain();
      rig.Claim(row.src_app, next_gate);
      break;
    case LaterHolding::kHolderMadeAgainInPlace:
      first_gate->Close();
      rig.Release(row.src_app);
      rig.Claim(row.src_app, next_gate);
      break;
    case LaterHolding::kHoldersNextLife:
      first_gate->Close();
      rig.Release(row.src_app);
      first_gate->Open();
      rig.Claim(row.src_app, first_gate);
      break;
  }
  changed.set_value();
  started.join();
  EXPECT_EQ(reached.get_future().get(), row.later == LaterHolding::kStillHeld)
      << "the thread's call reached the slot's holder after its own holding ended";
}

INSTANTIATE_TEST_SUITE_P(
    EveryLaterHolding, MailAppSlotsLaterHoldingTest,
    ::testing::Values(LaterHoldingCase{"StillHeld", Context::JB_JXMAIL, LaterHolding::kStillHeld},
                      LaterHoldingCase{"SlotsMadeAgainInPlace", Context::JB_JXMAIL,
                                       LaterHolding::kSlotsMadeAgainInPlace},
                      LaterHoldingCase{"VoicemailSlotsMadeAgainInPlace", Context::JB_VOICEMAIL,
                                       LaterHolding::kSlotsMadeAgainInPlace},
                      LaterHoldingCase{"HolderMadeAgainInPlace", Context::JB_JXMAIL,
                                       LaterHolding::kHolderMadeAgainInPlace},
                      LaterHoldingCase{"VoicemailHolderMadeAgainInPlace", Context::JB_VOICEMAIL,
                                       LaterHolding::kHolderMadeAgainInPlace},
                      LaterHoldingCase{"HoldersNextLife", Context::JB_JXMAIL,
                                       LaterHolding::kHoldersNextLife}),
    [](const ::testing::TestParamInfo<LaterHoldingCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace jexobase::testing
