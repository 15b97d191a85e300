/*
 * Drives the UserKeys and CheckMinManifestVersion calls of the mail object against simulated users
 * and a fake key finder. A fixture test sets up addresses that succeed or fail at different
 * stages, sends one through answerFor, and reads the recorded NotifyUserKeys callback for either a
 * UserKeysAtSeqno or an error. The finder's log and the app's log then show whether a lookup went
 * out and whether the host was told of an identity problem. The last two tests build their own
 * user that is not ready, and step through Init and SignIn to pin down what happens before each.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/manifest_version_obsolescence.h"
#include "api/user_keys_at_seqno.h"
#include "core/proto_serialize.h"
#include "email/jxmail.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_x25519_public_key.h"
#include "keymaterial/fp_sigchain_tails.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using testing::EmailTestUser;
using ::testing::HasSubstr;
using testing::RecordedCall;
using testing::SimulatedUser;

std::string const kBob = "bob@example.com";
std::string const kCarol = "carol@example.com";
std::string const kKeyless = "keyless@example.com";
std::string const kNoSeqno = "fresh@example.com";
std::string const kBlocked = "blocked@example.com";

class JxmailUserKeysTest : public ::testing::Test {
 protected:
  // Bob goes in first because the keyless entity borrows his entity id and Carol's answer reuses
  // his entities.
  JxmailUserKeysTest() {
    SimulatedUser bob;
    // Three generations let a test tell the latest key from the earlier ones: the answer must hold
    // one key, of generation 3.
    bob.seed_generations = 3;
    bob.seqno = 42;
    users_.AddUser(kBob, bob);
    SimulatedUser fresh;
    fresh.seqno.reset();
    users_.AddUser(kNoSeqno, fresh);
    // The nullopt is the missing encryption key. The entity has a seqno of 5, so the lookup
    // succeeds and the failure comes from reading the key.
    users_.AddEntity(EmailEntity(NormalizedJxmailAddress(kKeyless), users_.EntityID(kBob),
                                 std::nullopt, 5, "", FPSigchainTails()));
    users_.InstallInto(*user_.key_finder());
    // Carol's lookup answers entities at other addresses only.
    user_.key_finder()->SetEntities(NormalizedJxmailAddress(kCarol), users_.Entities(kBob));
    user_.key_finder()->SetError(NormalizedJxmailAddress(kBlocked),
                                 testing::KeyAccessFailure(50005));
  }

  // UserKeys takes no call id, so the answer is matched on the very string passed in, with its
  // spaces and capitals.
  RecordedCall answerFor(std::string const& email) {
    user_.jxmail().UserKeys(email);
    // The address itself stands in for a call id.
    return user_.AnswerTo("NotifyUserKeys", email);
  }

  EmailTestUser user_;
  testing::SimulatedEmailUsers users_;
};

TEST_F(JxmailUserKeysTest, AnswersTheLatestKeyOnlyUnderTheAddressAsGiven) {
  std::string const as_given = "  Bob@Example.COM";
  RecordedCall const answer = answerFor(as_given);
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
  auto const& keys = answer.As<UserKeysAtSeqno>();
  EXPECT_EQ(keys.entity_id, EncodeForExternal(users_.EntityID(kBob)));
  EXPECT_EQ(keys.seqno, 42u);
  ASSERT_THAT(keys.public_keys,
              ElementsAre(users_.Public(kBob).get_latest_encryption_key().serialize()));
  EXPECT_EQ(EmailX25519PublicKey(keys.public_keys[0]).get_generation(), 3u);
  // The lookup went out under the normalised address with the default
  // freshness of 48 hours.
  auto const lookup = user_.key_finder()->Log().Last(testing::FakeEmailKeyFinder::kGetEntity);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->ids[0], kBob);
  EXPECT_EQ(lookup->As<KeyFindOptions>().Freshness(), std::chrono::hours(48));
}

TEST_F(JxmailUserKeysTest, FailuresArriveThroughTheSameCallback) {
  // The cases fail at different stages: no entity found, entities only at other addresses, an
  // entity without a key, one without a seqno, and an address that does not parse.
  struct Case {
    std::string email;
    int code;
    std::string text;
  } const cases[] = {
      {"nobody@example.com", 10001, "no internal entity exists for: nobody@example.com"},
      {kCarol, 1, "find_entity_by_email: unable to resolve " + kCarol},
      {kKeyless, 1, "get_latest_encryption_key: encryption key not set"},
      {kNoSeqno, 1, "get_seqno: seqno not set"},
      {"not an address", 12001, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.email);
    RecordedCall const answer = answerFor(c.email);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), c.code);
    EXPECT_THAT(answer.error->get_error_msg(), HasSubstr("during UserKeys: " + c.text));
  }
  // None of them concerned the identity or the device.
  EXPECT_EQ(user_.context.app.log().Count("OnIdentityOrDeviceChanged"), 0u);
}

TEST_F(JxmailUserKeysTest, AnIdentityErrorAlsoTellsTheServiceHost) {
  RecordedCall const answer = answerFor(kBlocked);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 50005);
  EXPECT_EQ(user_.context.app.log().Count("OnIdentityOrDeviceChanged"), 1u);
}

TEST_F(JxmailUserKeysTest, AnObsoleteManifestVersionRefusesTheLookup) {
  user_.context.gctx.SetManifestVersionObsolescence(ManifestVersionObsolescence::OBSOLETE);
  RecordedCall const answer = answerFor(kBob);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 16);
  // An empty log entry shows the refusal came before the key finder was asked.
  EXPECT_FALSE(user_.key_finder()->Log().Last(testing::FakeEmailKeyFinder::kGetEntity));
}

TEST(JxmailUserKeysBeforeSignInTest, CallsBeforeReadinessAreNeverAnswered) {
  EmailTestUser::Options options;
  options.ready = false;
  EmailTestUser user(options);
  user.jxmail().UserKeys("created@example.com");
  user.Init();
  user.jxmail().UserKeys("inited@example.com");
  ASSERT_TRUE(user.SignIn());
  user.jxmail().UserKeys("ready@example.com");
  ASSERT_TRUE(user.PumpUntilCallbacks("NotifyUserKeys", 1));
  // Pumping on after the first answer gives a late callback for the two earlier calls the chance
  // to show up and fail the check below.
  user.Pump();
  std::vector<std::string> answered;
  for (RecordedCall const& call : user.app.log().Calls("NotifyUserKeys")) {
    answered.push_back(call.ids[0]);
  }
  EXPECT_THAT(answered, ElementsAre("ready@example.com"));
  // One lookup for three calls: the early ones never reached the key finder, so they were dropped
  // rather than merely left unanswered.
  EXPECT_EQ(user.key_finder()->Log().Count(testing::FakeEmailKeyFinder::kGetEntity), 1u);
}

TEST(JxmailCheckMinManifestVersionTest, ReportsTheContextsValueOnceSignedIn) {
  EmailTestUser::Options options;
  options.ready = false;
  EmailTestUser user(options);
  // A failing ASSERT inside the lambda returns from the lambda only, so the test itself carries
  // on.
  auto const refused = [&] {
    auto const result = user.jxmail().CheckMinManifestVersion();
    ASSERT_FALSE(result.is_result());
    EXPECT_EQ(result.get_error().get_error_code(), 1);
    EXPECT_EQ(result.get_error().get_error_msg(),
              "library uninitialized: Init and InitUserPersistentAuth have not been called");
  };
  refused();
  user.Init();
  // Init alone changes nothing: the same error stands until sign-in.
  refused();
  ASSERT_TRUE(user.SignIn());
  // The value is changed twice after sign-in, so a result remembered from sign-in or from the
  // first call would fail the second round.
  for (auto const value :
       {ManifestVersionObsolescence::OKAY, ManifestVersionObsolescence::OBSOLETE}) {
    user.context.gctx.SetManifestVersionObsolescence(value);
    auto const result = user.jxmail().CheckMinManifestVersion();
    ASSERT_TRUE(result.is_result());
    EXPECT_EQ(result.get_result(), value);
  }
}

}  // namespace
}  // namespace jexobase::jxmail
