// The test-build check on boxes for departed participants: it must report
// exactly the boxes of keys made after the host reported the departure, so
// that every meeting test can rely on it without false alarms. A key is
// told by its seed: the same generation made again, with another seed, is
// a later key.
#include "meeting/departure_box_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "meeting/ratchet.h"
#include "support/check_failure.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {
namespace {

SecretKeySeed stepped(SecretKeySeed seed, std::uint32_t to) {
  while (seed.Generation() != to) seed = ratchetOnce(seed);
  return seed;
}

class DepartureBoxCheckTest : public ::testing::Test {
 protected:
  const MeetingParticipant::MapKey p2_{MeetingUserID{9, 2}, 4};
  const MeetingParticipant::MapKey p3_{MeetingUserID{9, 3}, 5};
  testing::KeptCheckFailures reports_{"a departed participant was boxed a later key"};
  DepartureBoxCheck check_;
};

TEST_F(DepartureBoxCheckTest, ReportsOnlyKeysMadeAfterTheDepartureWasHeard) {
  // Held when p2's departure was heard: the full key 256 with its step 258,
  // and 512 (a key of this device's own, say, withdrawn since).
  const SecretKeySeed full_256 = SecretKeySeed::KeyGen(256);
  const SecretKeySeed step_258 = stepped(full_256, 258);
  const SecretKeySeed own_512 = SecretKeySeed::KeyGen(512);
  const std::vector<SecretKeySeed> held = {step_258, full_256, own_512};
  const SecretKeySeed legacy_1 = SecretKeySeed::KeyGen(1);
  struct Case {
    const char* name;
    std::vector<SecretKeySeed> held;
    SecretKeySeed boxed;
    bool steps;
    bool reported;
  };
  const Case cases[] = {
      {"an older key, sealed again", held, step_258, true, false},
      {"an older step, not stored then, of a full key held", held, stepped(full_256, 257), true,
       false},
      {"the newest key then", held, own_512, true, false},
      {"the next step", held, stepped(own_512, 513), true, true},
      {"the next full key", held, SecretKeySeed::KeyGen(768), true, true},
      {"gone before any key", {}, SecretKeySeed::KeyGen(256), true, true},
      {"the newest generation, another seed", held, SecretKeySeed::KeyGen(512), true, true},
      {"an older generation, another seed", held, SecretKeySeed::KeyGen(256), true, true},
      {"an older step of another full key of its generation", held,
       stepped(SecretKeySeed::KeyGen(256), 257), true, true},
      {"a legacy key sealed again", {legacy_1, SecretKeySeed::KeyGen(2)}, legacy_1, false, false},
      {"a legacy generation not held then, below one held",
       {SecretKeySeed::KeyGen(2)},
       legacy_1,
       false,
       false},
      {"a legacy generation held then, another seed",
       {own_512},
       SecretKeySeed::KeyGen(512),
       false,
       true},
      {"a legacy generation held then, its seed", {own_512}, own_512, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DepartureBoxCheck check;
    reports_.clear();
    check.Heard(p2_, [&] { return c.held; });
    check.Sealing(p2_, c.boxed, c.steps);
    check.Sealing(p3_, c.boxed, c.steps);
    EXPECT_EQ(reports_.failures().size(), c.reported ? 1u : 0u);
    for (const std::string& failure : reports_.failures()) {
      EXPECT_EQ(failure.find(std::string(reinterpret_cast<const char*>(c.boxed.Seed().data()),
                                         c.boxed.Seed().size())),
                std::string::npos)
          << "the report shows the seed";
    }
  }
}

TEST_F(DepartureBoxCheckTest, TheFirstReportCountsUntilTheParticipantJoinsAgain) {
  const SecretKeySeed first = SecretKeySeed::KeyGen(512);
  const SecretKeySeed later = SecretKeySeed::KeyGen(768);
  check_.Heard(p2_, [&] { return std::vector<SecretKeySeed>{first}; });
  check_.Heard(p2_, [&] { return std::vector<SecretKeySeed>{first, later}; });
  check_.Sealing(p2_, later, true);
  EXPECT_EQ(reports_.failures().size(), 1u) << "a later report lifted the floor";
  check_.Joined(p2_);
  check_.Sealing(p2_, SecretKeySeed::KeyGen(1024), true);
  EXPECT_EQ(reports_.failures().size(), 1u);
}

}  // namespace
}  // namespace jexobase
