#include "runtime/mail_app_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/host_gate.h"
#include "support/recording_jxmail_app.h"
#include "support/recording_voicemail_app.h"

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

}  // namespace
}  // namespace jexobase::testing
