/*
 * Checks two separate accounts kept for meetings: the sizes of bulletin board posts, grouped by
 * tag, and the approximate bytes held in the meeting value store. Each post returns a log line at
 * once and also feeds the table that LogAll prints for one meeting. The value calls return the
 * running byte count after the change, so the expected numbers in that test depend on each call
 * before them.
 */
#include "instrumenters/meeting_instrumenter.h"

#include <gtest/gtest.h>

#include <string>

namespace jexobase {
namespace {

// The meeting_id is the same for each meeting made here, so the tests can tell meetings apart by
// uuid alone.
MeetingDesc meeting(const std::string& uuid) {
  MeetingDesc desc;
  desc.meeting_id = "static-id";
  desc.meeting_uuid = uuid;
  return desc;
}

const std::string kHeader =
    "MeetingInstrumenter::tag,num_calls,min_size,max_size,avg_size,total_size\n";

TEST(MeetingInstrumenterTest, PostLineNamesTheTagAfterReduction) {
  struct Case {
    std::string tag;
    bool meeting_value;
    std::string reduced;
  };
  // With meeting_value false the tag is kept whole. With it true, a tag starting with "lpl_" is
  // cut to that prefix, "mkg" and "hb" are kept on an exact match, and the rest become "pkp_",
  // even "mkg2" and the empty tag.
  const Case cases[] = {
      {"chat", false, "chat"},     {"ff", false, "ff"},        {"lpl_abc", true, "lpl_"},
      {"lpl_mkc_x", true, "lpl_"}, {"mkg", true, "mkg"},       {"hb", true, "hb"},
      {"ff", true, "pkp_"},        {"litelock", true, "pkp_"}, {"ppk_1", true, "pkp_"},
      {"pkp_2", true, "pkp_"},     {"mkg2", true, "pkp_"},     {"", true, "pkp_"},
  };
  MeetingInstrumenter instrumenter;
  for (const Case& c : cases) {
    EXPECT_EQ(instrumenter.BulletinBoardPost(meeting("m"), c.tag, 42, c.meeting_value),
              "BulletinBoardPost::tag: " + c.reduced + ", size: 42")
        << c.tag;
  }
}

TEST(MeetingInstrumenterTest, LogAllListsTheMeetingAndUnnamedPostsByTotal) {
  MeetingInstrumenter instrumenter;
  EXPECT_EQ(instrumenter.LogAll(meeting("m1")), kHeader);

  instrumenter.BulletinBoardPost(meeting("m1"), "small", 5, false);
  instrumenter.BulletinBoardPost(meeting("m1"), "big", 100, false);
  instrumenter.BulletinBoardPost(meeting("m1"), "big", 50, false);
  // At 1000 bytes this would head the table of m1 if posts leaked between meetings.
  instrumenter.BulletinBoardPost(meeting("m2"), "other", 1000, false);
  instrumenter.BulletinBoardPost(MeetingDesc(), "early", 20, false);

  EXPECT_EQ(instrumenter.LogAll(meeting("m1")), kHeader +
                                                    "MeetingInstrumenter::big,2,50,100,75,150\n"
                                                    "MeetingInstrumenter::early,1,20,20,20,20\n"
                                                    "MeetingInstrumenter::small,1,5,5,5,5\n");
  // The unnamed posts belong to every meeting, and to the unnamed one once.
  EXPECT_EQ(instrumenter.LogAll(meeting("m3")),
            kHeader + "MeetingInstrumenter::early,1,20,20,20,20\n");
  // Here the meeting's own posts and the unnamed posts are the same set. Adding both would show
  // two calls and 40 bytes.
  EXPECT_EQ(instrumenter.LogAll(MeetingDesc()),
            kHeader + "MeetingInstrumenter::early,1,20,20,20,20\n");
}

TEST(MeetingInstrumenterTest, ValueBytesFollowAddsReplacementsAndRemovals) {
  MeetingInstrumenter instrumenter;
  const auto line = [](const std::string& op, int bytes) {
    return op + "::" + std::to_string(bytes) + " bytes in meeting value store (approx)";
  };
  // The key's length counts with the value: 3 + 10 = 13.
  EXPECT_EQ(instrumenter.MeetingValueAdded(meeting("m"), "key", 10), line("MeetingValueAdded", 13));
  // A replacement counts the key once and only the newest size.
  EXPECT_EQ(instrumenter.MeetingValueAdded(meeting("m"), "key", 4), line("MeetingValueAdded", 7));
  // The same key in another meeting is another value.
  EXPECT_EQ(instrumenter.MeetingValueAdded(meeting("n"), "key", 1), line("MeetingValueAdded", 11));
  EXPECT_EQ(instrumenter.MeetingValueRemoved(meeting("m"), "absent"),
            line("MeetingValueRemoved", 11));
  // The key exists in m and n but not in x, so nothing is subtracted.
  EXPECT_EQ(instrumenter.MeetingValueRemoved(meeting("x"), "key"), line("MeetingValueRemoved", 11));
  // Removal takes off the key and its newest size, 3 + 4, leaving 11 - 7 = 4. Repeating it finds
  // no entry and leaves the count alone.
  EXPECT_EQ(instrumenter.MeetingValueRemoved(meeting("m"), "key"), line("MeetingValueRemoved", 4));
  EXPECT_EQ(instrumenter.MeetingValueRemoved(meeting("m"), "key"), line("MeetingValueRemoved", 4));
  EXPECT_EQ(instrumenter.MeetingValueRemoved(meeting("n"), "key"), line("MeetingValueRemoved", 0));
}

}  // namespace
}  // namespace jexobase
