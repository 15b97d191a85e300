#include "meeting/feature_flags.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/meeting.pb.h"
#include "core/protobuf_parse_exception.h"

namespace jexobase {
namespace {

std::string Encoded(std::map<std::string, bool> const& flags) {
  client::FeatureFlags message;
  message.mutable_flags()->insert(flags.begin(), flags.end());
  return message.SerializeAsString();
}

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

  flags.ImportFromProto(Encoded({{"ratchet", false}}));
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

TEST(MeetingFeatureFlagsTest, ImportWithoutKnownNamesChangesNothing) {
  for (auto const& map : {std::map<std::string, bool>{}, {{"turbo", true}, {"Ratchet", true}}}) {
    MeetingFeatureFlags flags;
    flags.ratchet.setWebVal(true);
    flags.ImportFromProto(Encoded(map));
    flags.ratchet.setWebVal(false);
    // No meeting value was taken, so the host's latest value counts.
    EXPECT_FALSE(flags.ratchet);
  }
}

TEST(MeetingFeatureFlagsTest, UnparsableBytesThrowAndChangeNothing) {
  MeetingFeatureFlags flags;
  flags.ImportFromProto(Encoded({{"ratchet", true}}));
  EXPECT_THROW(flags.ImportFromProto(std::string("\x0a\x05\x0a", 3)), ProtobufParseException);
  EXPECT_TRUE(flags.ratchet);
  flags.Reset();
  EXPECT_THROW(flags.ImportFromProto(std::string("\xff", 1)), ProtobufParseException);
  EXPECT_FALSE(flags.ratchet);
}

}  // namespace
}  // namespace jexobase
