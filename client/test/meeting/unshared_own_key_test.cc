// The full key this device made, kept across a lead change only once a list
// of its lead announced it and a box of it went out: the one rule both seed
// stores keep.

#include "meeting/unshared_own_key.h"

#include <gtest/gtest.h>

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
  // A later key takes its place: the first is awaited no more, and the
  // later one's announcement and box do not keep it.
  const Event later_key = [](UnsharedOwnKey& k, const SecretKeySeed& s) {
    const SecretKeySeed later = SecretKeySeed::KeyGen(s.Generation() + 1);
    k.Await(later);
    k.Announced(later.Generation());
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
           Case{"a later key in its place", {later_key}, false},
       }) {
    SCOPED_TRACE(c.name);
    UnsharedOwnKey key;
    const SecretKeySeed made = SecretKeySeed::KeyGen(5);
    key.Await(made);
    for (const Event& event : c.before) event(key, made);
    const auto taken = key.LeadChanged();
    if (c.taken_back) {
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->Generation(), made.Generation());
      EXPECT_EQ(taken->Seed(), made.Seed());
    } else if (taken) {
      EXPECT_NE(taken->Seed(), made.Seed()) << "took back generation " << taken->Generation();
    }
    // Taken back once: the next lead change finds nothing of it.
    EXPECT_FALSE(key.LeadChanged().has_value());
  }
}

// A later key hands back the one it takes the place of if no list announced
// it: that one's pass failed, and its store withdraws it at once.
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
  };
  for (const Case& c : {
           Case{"neither announced nor boxed", {}, true},
           Case{"boxed, never announced", {boxed}, true},
           Case{"announced, boxed to nobody", {announced}, false},
           Case{"announced and boxed", {announced, boxed}, false},
           Case{"withdrawn by its store", {withdrawn}, false},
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
    // The later one is the one awaited now.
    const auto taken = key.LeadChanged();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Seed(), later.Seed());
  }
}

}  // namespace
}  // namespace jexobase
