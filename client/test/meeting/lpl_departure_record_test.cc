// A departure the list records refuses on every device that may lead: a
// kicked user's every later attendance, also on a device that takes the list
// only after many later kicks (a device that restarted, or joined after, and
// takes the lead); a leaver's key pack carried again while the list names the
// leave, and not the leaver's new attendance.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "meeting/lpl_runner_env.h"

namespace jexobase {
namespace {

using testing::LplRunnerEnv;

MeetingParticipant Device(std::uint64_t unique_id, const std::string& hardware_id) {
  return MeetingParticipant{MeetingUserID{4, static_cast<std::uint8_t>(unique_id)}, unique_id,
                            hardware_id, ParticipantProfile{"bo", 0}};
}

struct DepartureTakenFromTheList {
  const char* name;
  ParticipantLeftReason reason;
  std::uint32_t later;
  // Comes back on a new attendance with a key pack of its own, or carries
  // its old pack again.
  bool rejoins;
  bool refused;
  // This device heard the departure itself, then restarted and takes the
  // list it signed back from the store.
  bool heard_then_restarted = false;
};

void PrintTo(const DepartureTakenFromTheList& row, std::ostream* os) { *os << row.name; }

class LplDepartureTakenFromTheListTest
    : public ::testing::TestWithParam<DepartureTakenFromTheList> {
 protected:
  LplDepartureTakenFromTheListTest() { env.Start(); }

  LplRunnerEnv env;
};

TEST_P(LplDepartureTakenFromTheListTest, RefusesWhatTheDepartureRefusedOnADeviceThatDidNotSeeIt) {
  const DepartureTakenFromTheList& row = GetParam();
  const DeviceKey bo_key = DeviceKey::KeyGen();
  const ParticipantInfoUser bo = LplRunnerEnv::EntryOf(Device(11, "hw-bo"), "user-bo", bo_key);
  // The list as the leader signed it: bo keyed and gone, then `later`
  // others gone the same way.
  lpl::State signed_list;
  if (row.heard_then_restarted) {
    // The departure as this device heard it, before its restart.
    LplRunnerEnv before;
    before.Start();
    const auto keyed_under = [&](std::uint32_t mk_seqno) {
      before.runner->Locked([&](lpl::State& state, auto&) {
        state.addKeyedParticipant(bo, nullptr);
        state.mk_seqno = mk_seqno;
        return 0;
      });
    };
    keyed_under(5);
    before.runner->HearDeparture(bo.get_participant());
    keyed_under(6);
    before.runner->RemoveParticipant(before.worker_ctx, bo, row.reason);
    signed_list = *before.runner->Locked([](lpl::State&, auto& next) { return next; });
  } else {
    signed_list.addKeyedParticipant(bo, nullptr);
    signed_list.removeParticipant(bo, row.reason, nullptr);
  }
  for (std::uint32_t i = 0; i < row.later; ++i) {
    const ParticipantInfoUser other =
        LplRunnerEnv::EntryOf(Device(1000 + i, "hw-" + std::to_string(i)),
                              "user-" + std::to_string(i), DeviceKey::KeyGen());
    signed_list.addKeyedParticipant(other, nullptr);
    signed_list.removeParticipant(other, row.reason, nullptr);
  }
  signed_list.mk_seqno = 6;
  // This device takes it whole.
  env.runner->Locked([&](lpl::State& state, auto&) {
    state = signed_list;
    return 0;
  });

  // A kick holds every attendance of the user; a leave, only the pack it
  // left with.
  const ParticipantInfoUser comes =
      row.rejoins ? LplRunnerEnv::EntryOf(Device(13, "hw-bo"), "user-bo", bo_key) : bo;
  EXPECT_EQ(env.runner->RefusedForGood(comes), row.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Bound, LplDepartureTakenFromTheListTest,
    ::testing::Values(
        DepartureTakenFromTheList{"KickStillListed", ParticipantLeftReason_Removed, 3, true, true},
        DepartureTakenFromTheList{"KickPushedOffTheList", ParticipantLeftReason_Removed,
                                  lpl::State::kDefaultCapacity, true, true},
        DepartureTakenFromTheList{"LeaveStillListed", ParticipantLeftReason_Left, 3, false, true},
        DepartureTakenFromTheList{"LeaveStillListedRejoining", ParticipantLeftReason_Left, 3, true,
                                  false},
        DepartureTakenFromTheList{"KickPushedOffTheListAfterARestart",
                                  ParticipantLeftReason_Removed, lpl::State::kDefaultCapacity, true,
                                  true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
