// The full key this device made, kept across a lead change only once a list
// of its lead announced it and a box of it went out: the one rule both seed
// stores keep.

#include "meeting/unshared_own_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

TEST(UnsharedOwnKeyTest, TheLeadChangeTakesBackTheKeyUnlessAnnouncedAndBoxed) {
  using Event = std::function<void(UnsharedOwnKey&, const SecretKeySeed&)>;
  const Event announced = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    k.Announced(s.Generation());
  };
  const Event boxed = [](UnsharedOwnKey& k, const SecretKeySeed& s) { k.Boxed(s.Generation()); };
  const Event other_announced = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    k.Announced(s.Generation() - 1);
  };
  const Event other_boxed = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    k.Boxed(s.Generation() + 1);
  };
  const Event withdrawn = [](UnsharedOwnKey& k, const SecretKeySeed& s) { k.Withdrawn(s); };
  const Event another_withdrawn = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    k.Withdrawn(SecretKeySeed::KeyGen(s.Generation()));
  };
  // A later key of the same lead, announced and boxed: the first is no
  // more shared for it.
  const Event later_key = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    const SecretKeySeed later = SecretKeySeed::KeyGen(s.Generation() + 1);
    k.Await(later);
    k.Announced(later.Generation());
    k.Boxed(later.Generation());
  };
  struct Case {
    const char* name;
    std::vector<Event> before;
    bool taken_back;
  };
  for (const Case& c : {
           Case{"neither announced nor boxed", {}, true},
           Case{"announced, boxed to nobody", {announced}, true},
           Case{"boxed, never announced", {boxed}, true},
           Case{"announced and boxed", {announced, boxed}, false},
           Case{"boxed, then announced", {boxed, announced}, false},
           Case{"another generation announced and boxed", {other_announced, other_boxed}, true},
           Case{"announced, another generation boxed", {announced, other_boxed}, true},
           Case{"withdrawn by its store", {withdrawn}, false},
           Case{"another seed of its generation withdrawn", {another_withdrawn}, true},
           Case{"unannounced, a later key in its place", {later_key}, false},
           Case{"announced, boxed to nobody, a later key in its place",
                {announced, later_key},
                true},
           Case{"announced, a later key, then boxed", {announced, later_key, boxed}, false},
           Case{"announced, two later keys in its place", {announced, later_key, later_key}, true},
       }) {
    SCOPED_TRACE(c.name);
    UnsharedOwnKey key;
    const SecretKeySeed made = SecretKeySeed::KeyGen(5);
    key.Await(made);
    for (const Event& event : c.before) event(key, made);
    const auto taken = key.LeadChanged();
    EXPECT_EQ(std::ranges::count_if(taken,
                                    [&](const SecretKeySeed& t) {
                                      return t.Generation() == made.Generation() &&
                                             t.Seed() == made.Seed();
                                    }),
              c.taken_back ? 1 : 0);
    // Taken back once: the next lead change finds nothing of it.
    EXPECT_TRUE(key.LeadChanged().empty());
  }
}

// A later key hands back the one it takes the place of if no list announced
// it: that one's pass failed, and its store withdraws it at once. One a list
// announced is still nobody else's until a box of it goes out.
TEST(UnsharedOwnKeyTest, ALaterKeyHandsBackTheOneNoListAnnounced) {
  using Event = std::function<void(UnsharedOwnKey&, const SecretKeySeed&)>;
  const Event announced = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    k.Announced(s.Generation());
  };
  const Event boxed = [](UnsharedOwnKey& k, const SecretKeySeed& s) { k.Boxed(s.Generation()); };
  const Event withdrawn = [](UnsharedOwnKey& k, const SecretKeySeed& s) { k.Withdrawn(s); };
  struct Case {
    const char* name;
    std::vector<Event> before;
    bool handed_back;
    bool still_awaited;
  };
  for (const Case& c : {
           Case{"neither announced nor boxed", {}, true, false},
           Case{"boxed, never announced", {boxed}, true, false},
           Case{"announced, boxed to nobody", {announced}, false, true},
           Case{"announced and boxed", {announced, boxed}, false, false},
           Case{"withdrawn by its store", {withdrawn}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    UnsharedOwnKey key;
    const SecretKeySeed made = SecretKeySeed::KeyGen(5);
    const SecretKeySeed later = SecretKeySeed::KeyGen(6);
    EXPECT_FALSE(key.Await(made).has_value());
    for (const Event& event : c.before) event(key, made);
    const auto superseded = key.Await(later);
    EXPECT_EQ(superseded.has_value(), c.handed_back);
    if (superseded) {
      EXPECT_EQ(superseded->Seed(), made.Seed());
    }
    // The later one is awaited now, and the first still if it was
    // announced but not boxed.
    const auto taken = key.LeadChanged();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back().Seed(), later.Seed());
    EXPECT_EQ(taken.size(), c.still_awaited ? 2u : 1u);
  }
}

}  // namespace
}  // namespace jexobase
