/*
 * Sends one write through each form of DummyMeetingValueSetter from a worker context, then pumps
 * the adapter and reads from the fake host's log what arrived and in which order.
 */
#include "meeting/dummy_meeting_value_setter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "facade/jexo_app_adapter.h"
#include "support/fake_meeting_app.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::FakeMeetingApp;
using Bytes = std::vector<std::uint8_t>;

TEST(DummyMeetingValueSetterTest, EveryFormWritesOnceAndNothingWaits) {
  FakeMeetingApp host;
  JexoAppAdapter adapter(nullptr, nullptr);
  DummyMeetingValueSetter setter(&host, &adapter);
  const MeetingDesc desc{"meeting", "instance-1", MeetingType::MASTER};
  const MeetingParticipant me(MeetingUserID{1}, 1, "hw", {});
  // A worker's writes stay queued: had any form waited, this would hang.
  const auto worker = Context::NewWorkerThreadContext(Context::JB_MEETING);
  // The conditional write below expects {5} and sets {6}, which reach the host as {1, 5} and {1,
  // 6}, so the seed needs the leading 1 to match. Clearing the log keeps the seeding out of the
  // keys compared later.
  host.SetMeetingValue("hb", {1, 5});
  host.log().Clear();

  setter.SetMeetingValue(worker, desc, me, "a", {1});
  setter.SetMeetingValue(worker, desc, me, "hb", {6}, {5}, 0);
  setter.SetMeetingValues(worker, desc, me, {OutboundMeetingValue("b", {2})});
  setter.SetMeetingValueAsync(worker, desc, me, "c", {3}, {});
  setter.SetMeetingValueAsync(worker, desc, me, "d", {4});
  setter.SetMeetingValuesAsync(worker, desc, me,
                               {OutboundMeetingValue("e", {5}), OutboundMeetingValue("f", {6})});
  setter.Shutdown();
  EXPECT_FALSE(setter.IsShutdown());
  // Runs the queued writes; the log has to be read after this. Shutdown came before it, yet all
  // seven must still arrive.
  adapter.Pump(Context::NewMainThreadContext(Context::JB_MEETING));

  std::vector<std::string> keys;
  for (auto const& call : host.log().Calls("SetMeetingValue")) keys.push_back(call.ids.at(0));
  EXPECT_THAT(keys, ElementsAre("a", "hb", "b", "c", "d", "e", "f"));
  EXPECT_EQ(host.Value("hb"), (Bytes{1, 6}));
  EXPECT_EQ(host.log().Last("SetMeetingValueIfPrevious")->As<Bytes>(), (Bytes{1, 5}));
}

}  // namespace
}  // namespace jexobase
