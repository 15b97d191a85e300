#include "meeting/feature_flags.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/meeting.pb.h"

namespace jexobase {
namespace {

std::map<std::string, bool> Exported(MeetingFeatureFlags const& flags) {
  client::FeatureFlags message;
  EXPECT_TRUE(message.ParseFromString(flags.ExportToProto()));
  return {message.flags().begin(), message.flags().end()};
}

TEST(MeetingFeatureFlagsTest, FreshInstanceHasRatchetOff) {
  MeetingFeatureFlags flags;
  EXPECT_FALSE(flags.ratchet);
  EXPECT_EQ(flags.desc(), "ratchet=false");
  EXPECT_EQ(Exported(flags), (std::map<std::string, bool>{{"ratchet", false}}));
}

TEST(MeetingFeatureFlagsTest, MeetingValueOutranksTheHostsUntilReset) {
  MeetingFeatureFlags flags;
  flags.ratchet.setWebVal(true);
  EXPECT_EQ(Exported(flags), (std::map<std::string, bool>{{"ratchet", true}}));
  EXPECT_EQ(flags.desc(), "ratchet=true");

  flags.ratchet.setMeetingVal(false);
  EXPECT_FALSE(flags.ratchet);
  flags.Reset();
  EXPECT_TRUE(flags.ratchet);
}

TEST(MeetingFeatureFlagsTest, TestOverrideOutranksTheHostButNotALaterMeetingValue) {
  MeetingFeatureFlags flags;
  flags.ratchet.setWebVal(false);
  flags.ratchet.setForTest(true);
  EXPECT_TRUE(flags.ratchet);
  flags.ratchet.reset();
  EXPECT_TRUE(flags.ratchet);  // the test value, not the host's false
  flags.ratchet.setMeetingVal(false);
  EXPECT_FALSE(flags.ratchet);
}

}  // namespace
}  // namespace jexobase
