// A new leader reads the stored "hb" once more as it takes its
// predecessor's list over, for the departures the predecessor's newest list
// records. A read that cannot complete (the host answers past the time-out
// of any read, or fails it) is no list stored: the new lead keys nobody
// the store may record gone until a read completes, and keys again once
// the host answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/meeting_option_type.h"
#include "client/meeting.pb.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "meeting/meeting_adapter.h"
#include "runtime/message_version.h"
#include "support/hub_logs_on_failure.h"
#include "support/meeting_hub.h"
#include "support/patience.h"
#include "support/shown_participant_info.h"
#include "support/system_meeting_forgeries.h"
#include "support/thread_states.h"

namespace jexobase {
namespace {

constexpr std::chrono::seconds kKeyedWithin{60};
// Long enough for the new lead to make its first key and box it, and to
// read the store again on a later wake-up.
constexpr std::chrono::seconds kSettledWithin{15};
// Past the time-out of any read of the host's.
constexpr std::chrono::seconds kPastAnyRead{21};

enum class TakeOverRead { kAnsweredPastTheTimeOut, kFailed };

struct UnreadTakeOver {
  const char* name;
  TakeOverRead read;
  friend std::ostream& operator<<(std::ostream& os, UnreadTakeOver const& row) {
    return os << row.name;
  }
};

class MeetingTakeOverReadLimitsTest : public ::testing::TestWithParam<UnreadTakeOver> {
 protected:
  void enter(std::size_t i, std::size_t leader) {
    hub[i].Adapter().Join(hub[i].me);
    hub[i].Adapter().SetOption(MeetingOptionType_RATCHET, true);
    hub[i].Adapter().SetLeader(hub[leader].me);
  }
  bool within(std::chrono::seconds bound, std::function<bool()> const& done) {
    return hub.PumpWithClockUntil(done, bound);
  }
  client::LPLHeartbeat storedHeartbeat() {
    auto const bytes = checkAndStripVersion(*hub.host.Value(kMeetingValueHeartbeatKey));
    return protoParseFromString<client::LPLHeartbeat>(std::string(bytes.begin(), bytes.end()));
  }
  bool storedHeartbeatIsOf(std::size_t i) {
    return hub.host.Value(kMeetingValueHeartbeatKey) &&
           storedHeartbeat().leader_key_pack_hash() == hub.KeyPackHash(i);
  }
  std::uint32_t encrypting(std::size_t i) {
    return hub[i].Adapter().GetE2EEMeetingCrypto()->GetEncryptGeneration();
  }
  bool holds(std::size_t i, std::uint32_t generation) {
    return hub[i].Adapter().GetMeetingKey(generation).is_result();
  }
  bool kicked(std::size_t by, std::size_t whom) {
    auto const shown = testing::KickedShownTo(hub[by].app);
    return std::find(shown.begin(), shown.end(), hub[whom].me.printf()) != shown.end();
  }
  // p0's own list after `newest`, keying p0 and p1 and kicking p2, dated
  // `at` on p0's clock.
  testing::ForgedList p0KicksP2(client::LPLHeartbeat const& newest, std::int64_t at) {
    client::LPLState state;
    state.set_version(newest.data().version() + 1);
    for (std::size_t i : {0u, 1u}) {
      client::LPLMember* member = state.add_keyed();
      member->set_key_pack_hash(hub.KeyPackHash(i));
      member->mutable_profile()->set_user_name(hub[i].me.profile.user_name);
    }
    *state.add_kicked() = testing::PastMemberOf(hub[2].me, "user-" + hub[2].me.profile.user_name);
    state.mutable_annex_1()->set_kicked_total(1);
    return testing::ForgeListSignedBy(hub.desc, hub[0].device_key,
                                      *hub.host.Value(hub.KeyPackValueKey(0)), state,
                                      newest.data().tail().hash_text(), newest.data().counter() + 1,
                                      *hub.host.Value(kMeetingValueHeartbeatKey), at);
  }

  testing::MeetingHub hub{3};
  testing::HubLogsOnFailure logs_on_failure{hub};
};

// p0 leads p0 to p2; the host hands the lead to p1, and as p1's take-over
// reads the store p0 stores a list of its lead that kicks p2. That read
// does not complete; the next one does. p2 holds no key of p1's lead, and
// p1 publishes and lists p2 kicked.
TEST_P(MeetingTakeOverReadLimitsTest, ANewLeaderKeysNobodyItsUnreadStoreMayRecordGone) {
  for (std::size_t i = 0; i < 3; ++i) enter(i, 0);
  ASSERT_TRUE(hub.PumpWithClockUntil([&] { return hub.ShownKeyed({0, 1, 2}, {0, 1, 2}); }));
  for (std::size_t i : {0u, 2u}) hub[i].Adapter().SetLeader(hub[1].me);
  ASSERT_TRUE(hub.Settle());
  std::int64_t const named = hub.clock.MonotonicTime();
  hub[1].Adapter().SetLeader(hub[1].me);
  hub[1].app.BeforeNextRead(kMeetingValueHeartbeatKey, [&] {
    auto const list = p0KicksP2(storedHeartbeat(), named);
    hub[0].app.SetMeetingValue(list.link_key, list.link_value);
    hub[0].app.SetMeetingValue(kMeetingValueHeartbeatKey, list.heartbeat);
    if (GetParam().read == TakeOverRead::kFailed) throw std::runtime_error("host read failed");
    hub.clock.Advance(kPastAnyRead);
    ASSERT_TRUE(testing::WaitUntilClocksSettled(
        {&hub.clock}, std::chrono::steady_clock::now() + testing::kPatience));
  });
  ASSERT_TRUE(within(kKeyedWithin, [&] { return storedHeartbeatIsOf(1); }));
  within(kSettledWithin, [] { return false; });
  EXPECT_FALSE(holds(2, encrypting(1))) << "p1 encrypts with " << encrypting(1);
  EXPECT_TRUE(kicked(1, 2));
}

INSTANTIATE_TEST_SUITE_P(Reads, MeetingTakeOverReadLimitsTest,
                         ::testing::Values(UnreadTakeOver{"AnsweredPastTheTimeOut",
                                                          TakeOverRead::kAnsweredPastTheTimeOut},
                                           UnreadTakeOver{"Failed", TakeOverRead::kFailed}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
