// The keys a meeting's seed stores hold, read for the departure box check:
// a store changed while they are read must give the check the store as it
// stood at one moment, or a departure's report would count a key never
// held beside one dropped with it, and flag a box of a key held all along.
#include "meeting/keys_held.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "meeting/departure_box_check.h"
#include "meeting/ratchet.h"
#include "meeting/secret_key_seeds.h"
#include "support/check_failure.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

class KeysHeldTest : public ::testing::Test {
 protected:
  ~KeysHeldTest() override { KeysHeldReadHook::Disarm(); }

  testing::TestUserContext user;
  SecretKeySeedBag bag{&user.gctx};
  SecretKeySeeds seeds{&user.gctx};
  const MeetingParticipant::MapKey p2{MeetingUserID{9, 2}, 4};
  testing::KeptCheckFailures reports{"a departed participant was boxed a later key"};
  DepartureBoxCheck check;
};

TEST_F(KeysHeldTest, ASeedReplacedAsADepartureIsHeardIsJudgedByTheStoreBeforeIt) {
  // The full key 512 with its step 513 stored; a new leader's box of 512,
  // with another seed, replaces both while p2's departure is being heard.
  const SecretKeySeed old_512 = SecretKeySeed::KeyGen(512);
  bag.Upsert(user.ctx, old_512);
  const SecretKeySeed old_513 = *bag.GetAndRemember(user.ctx, 513);
  const SecretKeySeed new_512 = SecretKeySeed::KeyGen(512);
  const SecretKeySeed new_513 = ratchetOnce(new_512);
  KeysHeldReadHook::Arm([&] { bag.Upsert(user.ctx, new_512); });
  check.Heard(p2, [&] { return KeysHeldIn(bag, &seeds); });
  ASSERT_TRUE(bag.WaitForGeneration(512, std::chrono::seconds(0)));
  ASSERT_EQ(bag.GetNewestUpTo(513)->Seed(), new_512.Seed()) << "the box landed";

  struct Case {
    const char* name;
    SecretKeySeed boxed;
    bool reported;
  };
  const Case cases[] = {
      {"the full key held then", old_512, false},
      {"its step held then", old_513, false},
      {"the replacing seed", new_512, true},
      {"a step of the replacing seed", new_513, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    check.Sealing(p2, c.boxed, true);
    EXPECT_EQ(reports.failures().size(), c.reported ? 1u : 0u);
  }
}

}  // namespace
}  // namespace jexobase
