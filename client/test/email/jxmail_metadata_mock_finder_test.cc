// The metadata calls between two signed-in users whose key finders are test
// key finders, each running as its own user: every key follows from the
// address alone, so what one user's finder hands out the other's agrees
// with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/entity_type.h"
#include "email/metadata_calls.h"
#include "email/mock_email_key_finder.h"
#include "email/mock_finder_user_options.h"
#include "support/email_test_user.h"
#include "support/scoped_internal_domains.h"

namespace jexobase::jxmail {
namespace {

using metadata_test::kindNamed;
using metadata_test::kinds;
using metadata_test::Opened;
using metadata_test::openedFrom;
using mock_finder_test::addressOf;
using mock_finder_test::optionsFor;
using testing::EmailTestUser;
using testing::RecordedCall;

std::string const kAlice = addressOf("alice");
std::string const kBob = addressOf("bob");
std::string const kCarol = addressOf("carol");
// A group whose members are the two signed-in users.
std::string const kTeam = addressOf("team");

class JxmailMetadataMockFinderTest : public ::testing::Test,
                                     protected metadata_test::MetadataCaller {
 protected:
  JxmailMetadataMockFinderTest() { setTeam({kAlice, kBob}); }

  // Both users' finders agree on who the group is.
  void setTeam(std::vector<std::string> const& members) {
    for (MockEmailKeyFinder* finder : {&alice_finder_, &bob_finder_}) {
      finder->SetEntityType(kTeam, EntityType::E2E_GROUP);
      finder->SetDelegates(kTeam, members);
    }
  }

  testing::ScopedInternalDomains domains_{{mock_finder_test::kDomain}};
  MockEmailKeyFinder alice_finder_{NormalizedJxmailAddress(kAlice)};
  MockEmailKeyFinder bob_finder_{NormalizedJxmailAddress(kBob)};
  EmailTestUser alice_{optionsFor("alice", alice_finder_)};
  EmailTestUser bob_{optionsFor("bob", bob_finder_)};
};

TEST_F(JxmailMetadataMockFinderTest, EveryKindRoundTripsBetweenTheGroupsMembers) {
  for (auto const& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::string const plaintext = "secret " + kind.name;
    std::string const ciphertext = encrypt(alice_, kind, kTeam, plaintext);
    for (EmailTestUser* reader : {&alice_, &bob_}) {
      RecordedCall const answer = run(*reader, kind.decrypt, kTeam, ciphertext);
      ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
      Opened const opened = openedFrom(answer);
      EXPECT_EQ(opened.plaintext, plaintext);
      EXPECT_FALSE(opened.keyed_incorrectly);
    }
  }
}

TEST_F(JxmailMetadataMockFinderTest, ALabelMadeBeforeTheDelegatesChangedStillOpensAndSaysSo) {
  struct Case {
    std::string what;
    std::vector<std::string> members_then;
    std::vector<std::string> members_now;
  } const cases[] = {{"a member added", {kAlice, kBob}, {kAlice, kBob, kCarol}},
                     {"a member removed", {kAlice, kBob, kCarol}, {kAlice, kBob}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    setTeam(c.members_then);
    std::string const ciphertext = encrypt(alice_, kindNamed("label"), kTeam, "Receipts");
    setTeam(c.members_now);
    RecordedCall const answer = run(bob_, kindNamed("label").decrypt, kTeam, ciphertext);
    ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
    Opened const opened = openedFrom(answer);
    EXPECT_EQ(opened.plaintext, "Receipts");
    EXPECT_TRUE(opened.keyed_incorrectly);
  }
}

TEST_F(JxmailMetadataMockFinderTest, AnOwnerOutsideTheListedDomainsHasNoKeyHolders) {
  // The finder knows no entity at an unlisted domain, so nothing is made.
  RecordedCall const answer =
      run(alice_, kindNamed("label").encrypt, "team@unlisted.invalid", "Receipts");
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 10001);
}

}  // namespace
}  // namespace jexobase::jxmail
