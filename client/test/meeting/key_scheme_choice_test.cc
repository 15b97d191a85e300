#include "meeting/key_scheme_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/meeting.pb.h"
#include "meeting/feature_flags.h"

namespace jexobase {
namespace {

std::string storedRatchet(bool on) {
  client::FeatureFlags message;
  (*message.mutable_flags())["ratchet"] = on;
  return message.SerializeAsString();
}

const std::string kNone;
const std::string kOn = storedRatchet(true);
const std::string kOff = storedRatchet(false);
const std::string kGarbled{"\x0a\x05\x72", 3};
const std::string kOtherFlagOnly = [] {
  client::FeatureFlags message;
  (*message.mutable_flags())["unknown"] = true;
  return message.SerializeAsString();
}();

struct Case {
  const char* name;
  std::string const* stored;
  bool own_ratchet;
  std::uint32_t signed_generation;
  bool leader;
  // Unset: the device waits for a value the leader signed.
  std::optional<bool> ratchet;
  bool write_flags;
};

class KeySchemeChoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeySchemeChoiceTest, SettlesOnWhatTheLeadersSignedValuesShow) {
  Case const& c = GetParam();
  auto const settled =
      KeySchemeChoice(*c.stored, c.own_ratchet, c.signed_generation).For(c.leader);
  ASSERT_EQ(settled.has_value(), c.ratchet.has_value());
  if (!settled) return;
  EXPECT_EQ(settled->ratchet, *c.ratchet);
  EXPECT_EQ(settled->write_flags, c.write_flags);
}

std::map<std::string, bool> Exported(MeetingFeatureFlags const& flags) {
  client::FeatureFlags message;
  EXPECT_TRUE(message.ParseFromString(flags.ExportToProto()));
  return {message.flags().begin(), message.flags().end()};
}

// `stored` naming, besides, every flag of `own` but the scheme the other
// way; bytes that do not parse stay as they are.
std::string withEveryOtherFlagTurned(std::string const& stored,
                                     std::map<std::string, bool> const& own) {
  client::FeatureFlags message;
  if (!message.ParseFromString(stored)) return stored;
  for (auto const& [name, value] : own) {
    if (name != "ratchet") (*message.mutable_flags())[name] = !value;
  }
  return message.SerializeAsString();
}

// Every flag but the scheme stays the device's own, whatever "ff" names:
// a flag taken from "ff" would be anybody's to set.
TEST_P(KeySchemeChoiceTest, TakesNoOtherFlagFromTheStoredValue) {
  Case const& c = GetParam();
  MeetingFeatureFlags flags;
  flags.ratchet.setWebVal(c.own_ratchet);
  std::map<std::string, bool> expected = Exported(flags);
  auto const settled =
      KeySchemeChoice(withEveryOtherFlagTurned(*c.stored, expected), c.own_ratchet,
                      c.signed_generation)
          .Settle(flags, c.leader);
  ASSERT_EQ(settled.has_value(), c.ratchet.has_value());
  if (settled) expected["ratchet"] = *c.ratchet;
  EXPECT_EQ(Exported(flags), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeySchemeChoiceTest,
    ::testing::Values(
        // A first leader keeps its own flags, and writes them over any other.
        Case{"FirstLeaderWritesWhereNoneIsStored", &kNone, true, 0, true, true, true},
        Case{"FirstLeaderWritesOverTheOtherScheme", &kOff, true, 0, true, true, true},
        Case{"FirstLeaderWritesOverALegacyHint", &kOn, false, 0, true, false, true},
        Case{"FirstLeaderWritesOverGarbage", &kGarbled, true, 0, true, true, true},
        Case{"FirstLeaderLeavesItsOwnFlags", &kOn, true, 0, true, true, false},
        // A later leader takes the scheme its predecessor signed.
        Case{"LaterLeaderFollowsTheSignedRatchet", &kOff, false, 0x201, true, true, true},
        Case{"LaterLeaderFollowsTheSignedLegacyKey", &kOff, true, 7, true, false, false},
        // A follower waits on any hint, one agreeing with its own flag too.
        Case{"FollowerWaitsOnAnAgreeingHint", &kOn, true, 0, false, std::nullopt, false},
        Case{"FollowerWaitsOnAnAgreeingLegacyHint", &kOff, false, 0, false, std::nullopt, false},
        Case{"FollowerWaitsWithoutAHint", &kNone, true, 0, false, std::nullopt, false},
        Case{"FollowerWaitsOnARatchetOffHint", &kOff, true, 0, false, std::nullopt, false},
        Case{"FollowerWaitsOnARatchetOnHint", &kOn, false, 0, false, std::nullopt, false},
        Case{"FollowerWaitsOnGarbage", &kGarbled, true, 0, false, std::nullopt, false},
        Case{"FollowerWaitsOnAHintWithoutTheFlag", &kOtherFlagOnly, true, 0, false, std::nullopt,
             false},
        // The leader's signed generation outranks the hint and the own flag.
        Case{"SignedRatchetOverAnOffHint", &kOff, true, 0x101, false, true, false},
        Case{"SignedRatchetOverAnOffHintAndFlag", &kOff, false, 0x100, false, true, false},
        Case{"SignedRatchetWithoutAHint", &kNone, false, 0x102, false, true, false},
        Case{"SignedLegacyOverAnOnHint", &kOn, true, 1, false, false, false},
        Case{"SignedLegacyAtItsLastKey", &kOn, false, 0xFF, false, false, false},
        // A legacy meeting past 255 keys numbers as a ratcheting one does,
        // and reads as one: only a signed flag could tell them apart.
        Case{"LegacyPast255KeysReadsAsTheRatchet", &kOff, false, 0x100, false, true, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jexobase
