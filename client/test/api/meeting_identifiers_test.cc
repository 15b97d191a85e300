#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/meeting_user_id.h"
#include "api/participant_roles.h"
#include "api/user_id.h"
#include "runtime/shutdown_meeting_map_key.h"

namespace jexobase {
namespace {

MeetingParticipant Participant(std::vector<uint8_t> id, uint64_t unique_id, std::string hwid,
                               std::string name = "", uint64_t flags = 0) {
  return MeetingParticipant(MeetingUserID(std::move(id)), unique_id, hwid,
                            ParticipantProfile{std::move(name), flags});
}

TEST(MeetingUserIDTest, TextFormsKeepEveryByte) {
  const MeetingUserID id{0x00, 0xab, 0x10, 0x00};
  EXPECT_EQ(id.printf(), "00ab1000");
  EXPECT_EQ(id.toString(), std::string("\x00\xab\x10\x00", 4));
  EXPECT_EQ(MeetingUserID().printf(), "");
}

TEST(MeetingDescTest, LogFormsAndEquality) {
  const MeetingDesc a{"meeting-1", "uuid-abcdef", MeetingType::BOROOM};
  EXPECT_EQ(a.printf(), "mid:uuid-abcdef typ: boroom");
  EXPECT_EQ(a.printf_short(), "mid:uuid- typ: boroom");
  EXPECT_EQ((MeetingDesc{"m", "abc", MeetingType::GREENROOM}).printf_short(),
            "mid:abc typ: greenroom");

  // The type takes no part in equality, but each value prints its own.
  const MeetingDesc b{"meeting-1", "uuid-abcdef", static_cast<MeetingType>(7)};
  EXPECT_TRUE(a == b);
  EXPECT_EQ(b.printf(), "mid:uuid-abcdef typ: ???");
  EXPECT_EQ((MeetingDesc{"", "", MeetingType::MASTER}).printf(), "mid: typ: master");

  EXPECT_FALSE(a == (MeetingDesc{"meeting-2", "uuid-abcdef", MeetingType::BOROOM}));
  EXPECT_FALSE(a == (MeetingDesc{"meeting-1", "uuid-other", MeetingType::BOROOM}));
}

TEST(MeetingParticipantTest, LogForms) {
  const auto p = Participant({0x01, 0x02, 0x03}, 42, "abcdef", "Ann");
  EXPECT_EQ(p.printf(), "mp:[u:010203,uqid:42,opt:0,hwid:abcdef,un:Ann]");
  EXPECT_EQ(p.printf_short(), "mp:[u:01020,uqid:42,opt:0,hwid:abcde,un:Ann]");

  // Short ids stay whole; options print as an unsigned 64-bit number.
  const auto q = Participant({0xfe, 0x01}, 18446744073709551615u, "xyz", "Bo", uint64_t{1} << 63);
  EXPECT_EQ(q.printf_short(),
            "mp:[u:fe01,uqid:18446744073709551615,opt:9223372036854775808,hwid:xyz,un:Bo]");
}

TEST(MeetingParticipantTest, ProfileTakesNoPartInIdentity) {
  const auto before = Participant({1, 2}, 7, "hw", "Ann", 0);
  const auto after = Participant({1, 2}, 7, "hw", "Ann Smith", 2);
  EXPECT_TRUE(before == after);
  EXPECT_FALSE(before != after);
  EXPECT_FALSE(before < after);
  EXPECT_FALSE(after < before);
  EXPECT_TRUE(before.ToMapKey() == after.ToMapKey());
  EXPECT_NE(before.profile, after.profile);

  EXPECT_FALSE(before == Participant({1, 2}, 8, "hw"));
  EXPECT_FALSE(before == Participant({1, 2}, 7, "hx"));
  EXPECT_FALSE(before == Participant({1, 2, 0}, 7, "hw"));
}

TEST(MeetingParticipantTest, Order) {
  struct Case {
    MeetingParticipant less;
    MeetingParticipant greater;
  };
  const Case cases[] = {
      {Participant({1}, 1, "a"), Participant({1}, 2, "a")},              // unique id last
      {Participant({1}, 9, "a"), Participant({1}, 1, "b")},              // hardware id before it
      {Participant({0x7f}, 9, "z"), Participant({0x80}, 1, "a")},        // bytes compare unsigned
      {Participant({0x01}, 9, "z"), Participant({0x01, 0x00}, 1, "a")},  // prefix first
      {Participant({1}, 1, "a\x7f"), Participant({1}, 1, "a\x80")},      // hardware id unsigned
      {Participant({1}, 1, "a"), Participant({1}, 1, "ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.less.printf() + " < " + c.greater.printf());
    EXPECT_TRUE(c.less < c.greater);
    EXPECT_FALSE(c.greater < c.less);
  }
}

TEST(MeetingParticipantTest, SizeCountsIdsAndEightBytes) {
  const auto p = Participant(std::vector<uint8_t>(8, 1), 1, std::string(32, 'h'), "any name");
  EXPECT_EQ(p.size(), 48u);
  EXPECT_EQ(MeetingParticipant().size(), 8u);
}

TEST(MapKeyTest, LogFormsOrderAndHashing) {
  const auto key = Participant({0xab, 0xcd, 0xef}, 5, "hw").ToMapKey();
  EXPECT_EQ(key.printf(), "mu:[muid:abcdef,u:5]");
  EXPECT_EQ(key.printf_short(), "mu:[muid:abcde,u:5]");

  using Key = MeetingParticipant::MapKey;
  const Key a{MeetingUserID{0x7f}, 9};
  const Key b{MeetingUserID{0x80}, 1};
  const Key c{MeetingUserID{0x80}, 2};
  const Key d{MeetingUserID{0x80, 0x00}, 0};
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_TRUE(c < d);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(b < b);

  // The key of the participant tables: a renamed participant finds its entry.
  std::unordered_map<Key, std::string> table;
  table[Participant({1, 2}, 3, "hw", "Ann").ToMapKey()] = "entry";
  table[Participant({1, 2}, 4, "hw", "Ann").ToMapKey()] = "other attendance";
  EXPECT_EQ(table.at(Participant({1, 2}, 3, "another hw", "Renamed").ToMapKey()), "entry");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(std::hash<Key>{}(Key{MeetingUserID{1, 2}, 3}),
            std::hash<Key>{}(Key{MeetingUserID{1, 2}, 3}));
}

// The Manager keeps shut-down meetings in an ordered set, so the order must
// be a strict weak ordering whose incomparability is exactly equality.
TEST(ShutdownMeetingMapKeyTest, OrderIsStrictWeakAndConsistentWithEquality) {
  const MeetingDesc m1{"id-1", "uuid-a", MeetingType::MASTER};
  const MeetingDesc m1_breakout{"id-1", "uuid-a", MeetingType::BOROOM};  // equal to m1
  const MeetingDesc m2{"id-2", "uuid-a", MeetingType::MASTER};  // differs only in meeting id
  const MeetingDesc m3{"id-0", "uuid-b", MeetingType::MASTER};
  const MeetingDesc m4{"id-9", "", MeetingType::MASTER};
  const auto p1 = Participant({1}, 1, "hw");
  const auto p1_renamed = Participant({1}, 1, "hw", "Renamed", 4);  // equal to p1
  const auto p2 = Participant({1}, 2, "hw");
  const auto p3 = Participant({0x80}, 0, "a");
  const std::vector<ShutdownMeetingMapKey> keys = {
      {m1, p1}, {m1_breakout, p1_renamed},
      {m1, p2}, {m2, p1},
      {m2, p3}, {m3, p1},
      {m3, p3}, {m4, p2},
      {m1, p3},
  };
  for (const auto& a : keys) {
    EXPECT_FALSE(a < a) << "irreflexive";
    for (const auto& b : keys) {
      if (a < b) {
        EXPECT_FALSE(b < a) << "asymmetric";
      }
      const bool equivalent = !(a < b) && !(b < a);
      EXPECT_EQ(equivalent, a == b) << "incomparable exactly when equal";
      if (a == b) {
        EXPECT_EQ(std::hash<ShutdownMeetingMapKey>{}(a), std::hash<ShutdownMeetingMapKey>{}(b));
      }
      for (const auto& c : keys) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c) << "transitive";
        }
        if (equivalent && !(b < c) && !(c < b)) {
          EXPECT_TRUE(!(a < c) && !(c < a)) << "equivalence is transitive";
        }
      }
    }
  }
  // Meeting UUIDs still decide first.
  EXPECT_TRUE((ShutdownMeetingMapKey{m4, p3}) < (ShutdownMeetingMapKey{m1, p1}));
  EXPECT_TRUE((ShutdownMeetingMapKey{m2, p1}) < (ShutdownMeetingMapKey{m3, p1}));
}

TEST(ShutdownMeetingMapKeyTest, SetsKeepMeetingsThatDifferOnlyInMeetingId) {
  const auto p = Participant({1}, 1, "hw");
  std::set<ShutdownMeetingMapKey> ordered;
  std::unordered_set<ShutdownMeetingMapKey> hashed;
  for (const auto& key : {ShutdownMeetingMapKey{{"id-1", "uuid", MeetingType::MASTER}, p},
                          ShutdownMeetingMapKey{{"id-2", "uuid", MeetingType::MASTER}, p},
                          ShutdownMeetingMapKey{{"id-1", "uuid", MeetingType::GREENROOM}, p}}) {
    ordered.insert(key);
    hashed.insert(key);
  }
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(ordered.count({{"id-2", "uuid", MeetingType::MASTER}, p}), 1u);
  EXPECT_EQ(ordered.count({{"id-3", "uuid", MeetingType::MASTER}, p}), 0u);
}

TEST(ParticipantProfileTest, FlagBitsOnlyAdd) {
  ParticipantProfile profile{"Room", 1u | 8u};
  EXPECT_FALSE(profile.IsTileFrame());
  EXPECT_FALSE(profile.IsJRWithTileFrame());
  profile.SetIsTileFrame();
  EXPECT_TRUE(profile.IsTileFrame());
  EXPECT_EQ(profile.flags, 1u | 2u | 8u);
  profile.SetIsJRWithTileFrame();
  profile.SetIsTileFrame();
  EXPECT_TRUE(profile.IsJRWithTileFrame());
  EXPECT_EQ(profile.flags, 15u);
}

TEST(ParticipantRolesTest, BitsPerRole) {
  ParticipantRoles roles;
  EXPECT_TRUE(roles.IsUnknown());
  EXPECT_EQ(roles.GetRaw(), 0u);
  roles.SetHost();
  roles.SetCohost();
  EXPECT_EQ(roles.raw, 6u);
  EXPECT_FALSE(roles.IsUnknown());
  EXPECT_TRUE(roles.isRole(ParticipantRole::HOST));
  EXPECT_TRUE(roles.IsHost());
  EXPECT_TRUE(roles.IsCohost());
  EXPECT_FALSE(roles.IsAttendee());
  EXPECT_FALSE(roles.IsBOModerator());
  roles.SetAttendee();
  roles.SetBOModerator();
  EXPECT_EQ(roles.GetRaw(), 15u);
  roles.SetRaw(0);
  EXPECT_TRUE(roles.IsUnknown());

  roles.SetRaw(uint64_t{1} << 63);
  EXPECT_TRUE(roles.isRole(static_cast<ParticipantRole>(63)));
  EXPECT_FALSE(roles.IsUnknown());
}

TEST(ParticipantRolesTest, NumbersOutsideTheBitsAreRefused) {
  ParticipantRoles roles;
  roles.SetRaw(~uint64_t{0});
  EXPECT_FALSE(roles.isRole(static_cast<ParticipantRole>(64)));
  EXPECT_FALSE(roles.isRole(static_cast<ParticipantRole>(-1)));
  EXPECT_THROW(roles.setRole(static_cast<ParticipantRole>(64)), std::runtime_error);
  EXPECT_THROW(roles.setRole(static_cast<ParticipantRole>(-1)), std::runtime_error);
  EXPECT_EQ(roles.GetRaw(), ~uint64_t{0});
}

TEST(UserIDTest, ComparesAndHashesByCharacters) {
  std::unordered_set<UserID> ids{UserID("alice"), UserID("bob"), UserID("alice")};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(UserID("a") < UserID("b"));
}

}  // namespace
}  // namespace jexobase
