#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/i_bulletin_board_listener.h"
#include "support/fake_meeting_app.h"

namespace jexobase {
namespace {

using ::testing::ElementsAre;
using testing::FakeMeetingApp;
using Bytes = std::vector<std::uint8_t>;
using WriteFault = FakeMeetingApp::WriteFault;

// One participant's view of the host's reports, as "key=first byte".
class ChangeRecorder : public IBulletinBoardListener {
 public:
  void OnMeetingValueChanged(std::string const& key, Bytes const& value) override {
    changes.push_back(key + "=" + std::to_string(value.empty() ? -1 : value.front()));
  }
  std::vector<std::string> changes;
};

TEST(FakeMeetingAppEchoTest, EchoesAppliedWritesToEveryParticipant) {
  FakeMeetingApp host;
  ChangeRecorder alice;
  ChangeRecorder bob;
  host.AddListener(&alice);
  host.AddListener(&bob);
  host.SetMeetingValue("a", {1});
  host.SetMeetingValue("a", {2}, {9});  // the stored value differs: refused
  host.SetMeetingValue("a", {3}, {1});
  host.RemoveListener(&bob);
  host.SetMeetingValue("b", {4});

  EXPECT_THAT(alice.changes, ElementsAre("a=1", "a=3", "b=4"));
  EXPECT_THAT(bob.changes, ElementsAre("a=1", "a=3"));
  EXPECT_EQ(host.Value("a"), Bytes{3});
}

TEST(FakeMeetingAppEchoTest, InjectedFaultsMeetTheKeysNextWrites) {
  FakeMeetingApp host;
  ChangeRecorder alice;
  host.AddListener(&alice);
  host.InjectFault("k", WriteFault::kRefuseCompareAndSet);
  host.InjectFault("k", WriteFault::kWithholdEcho);
  host.InjectFault("lost", WriteFault::kLoseWrite);

  host.SetMeetingValue("lost", {1});
  EXPECT_FALSE(host.Value("lost").has_value());
  host.SetMeetingValue("k", {1});  // passes the refusal by, which waits for a compare-and-set
  EXPECT_THAT(alice.changes, ElementsAre("k=1"));
  host.SetMeetingValue("k", {2}, {1});  // matches, yet refused
  EXPECT_EQ(host.Value("k"), Bytes{1});
  host.SetMeetingValue("k", {3}, {1});  // applied, echo withheld
  EXPECT_EQ(host.Value("k"), Bytes{3});
  EXPECT_THAT(alice.changes, ElementsAre("k=1"));

  host.ReleaseWithheldEchoes();
  EXPECT_THAT(alice.changes, ElementsAre("k=1", "k=3"));
  host.SetMeetingValue("lost", {2});
  EXPECT_THAT(alice.changes, ElementsAre("k=1", "k=3", "lost=2"));
}

// A listener may write from its echo, as a meeting answering a change does.
class WritesBack : public IBulletinBoardListener {
 public:
  explicit WritesBack(FakeMeetingApp& host) : host_(host) {}
  void OnMeetingValueChanged(std::string const& key, Bytes const&) override {
    if (key == "ping") host_.SetMeetingValue("pong", {1});
  }

 private:
  FakeMeetingApp& host_;
};

TEST(FakeMeetingAppEchoTest, EchoesAreDeliveredWithoutTheLockHeld) {
  FakeMeetingApp host;
  WritesBack answerer(host);
  host.AddListener(&answerer);
  host.SetMeetingValue("ping", {1});
  EXPECT_EQ(host.Value("pong"), Bytes{1});
  host.RemoveListener(&answerer);
  host.SetMeetingValue("ping", {2});  // no listener: no answer
  EXPECT_EQ(host.log().Count("SetMeetingValue"), 3u);
}

}  // namespace
}  // namespace jexobase
