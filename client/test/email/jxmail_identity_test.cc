#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/email_identity_response.h"
#include "api/group_id.h"
#include "api/manifest_version_obsolescence.h"
#include "api/user_id.h"
#include "contacts/sql_contact_storage.h"
#include "core/exception_info.h"
#include "core/exception_to_error_desc.h"
#include "email/jxmail.h"
#include "keymaterial/email/email_entity.h"
#include "runtime/db/conn.h"
#include "support/email_test_user.h"
#include "support/logged_messages.h"
#include "support/simulated_email_users.h"
#include "zududur/cpp/key_find_options.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::jxmail {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using testing::EmailTestUser;
using testing::FakeEmailKeyFinder;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedCall;
using testing::SimulatedUser;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Responses = std::vector<EmailIdentityResponse>;

std::string const kBob = "bob@example.com";
std::string const kCarol = "carol@example.com";
std::string const kDave = "dave@example.com";
std::string const kTeam = "team@example.com";
std::string const kUnknown = "unknown@example.com";
std::string const kExternal = "outsider@elsewhere.org";
std::string const kCsms = "sms@example.com";
std::string const kServerDh = "server@example.com";
std::string const kList = "list@example.com";
std::string const kVirtual = "virtual@example.com";
std::string const kPreprovisioned = "newcomer@example.com";

SecretKeySeedBase Seed() {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(7);
  return SecretKeySeedBase(bytes.data(), bytes.size());
}

// An entity of a type the directory makes no helper for.
EmailEntity EntityOfType(std::string const& address, EntityType type) {
  email_crypto::EntityID id;
  id.set_id("id-of-" + address);
  id.mutable_cloud_id()->set_id(1);
  id.set_entity_type(static_cast<uint32_t>(type));
  return EmailEntity(NormalizedJxmailAddress(address), id, std::nullopt, std::nullopt, "",
                     FPSigchainTails());
}

class JxmailIdentityTest : public ::testing::Test {
 protected:
  JxmailIdentityTest() : contacts_(&user_.context.gctx) {
    SimulatedUser bob;
    bob.adn = "example.com";
    users_.AddUser(kBob, bob);
    users_.AddUser(kCarol);
    users_.AddUser(kDave);
    SimulatedUser team;
    team.type = EntityType::E2E_GROUP;
    team.adn = "groups.example.com";
    team.delegates = {kCarol, kDave};
    users_.AddUser(kTeam, team);
    users_.AddEntity(EntityOfType(kUnknown, EntityType::UNKNOWN));
    users_.AddEntity(
        EmailEntity::ExternalPlaintextEntity(NormalizedJxmailAddress(kExternal), Seed()));
    users_.AddEntity(EntityOfType(kCsms, EntityType::CSMS));
    users_.AddEntity(EntityOfType(kServerDh, EntityType::SERVER_DH));
    users_.AddEntity(EmailEntity::PlaintextGroupEntity(NormalizedJxmailAddress(kList), Seed()));
    users_.AddVirtualUser(kVirtual);
    users_.AddEntity(
        EmailEntity::PreprovisionEntity(NormalizedJxmailAddress(kPreprovisioned), Seed()));
    install();
  }

  void install() { users_.InstallInto(finder()); }
  FakeEmailKeyFinder& finder() { return *user_.key_finder(); }

  RecordedCall single(std::string const& address) {
    std::string const id = "one-" + std::to_string(++calls_);
    user_.jxmail().HasIdentityByEmail(id, address);
    return user_.AnswerTo("OnHasIdentityByEmail", id);
  }

  RecordedCall batch(std::vector<std::string> const& addresses) {
    std::string const id = "batch-" + std::to_string(++calls_);
    user_.jxmail().HasIdentityByEmailBatch(id, addresses);
    return user_.AnswerTo("OnHasIdentityByEmailBatch", id);
  }

  EmailIdentityResponse responseFor(std::string const& address) {
    RecordedCall const answer = single(address);
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    if (answer.error) return {};
    return answer.As<EmailIdentityResponse>();
  }

  Responses responsesFor(std::vector<std::string> const& addresses) {
    RecordedCall const answer = batch(addresses);
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    if (answer.error) return {};
    return answer.As<Responses>();
  }

  // Remembers the entity as the contacts recorder does on a verified contact.
  void recordContact(std::string const& address) {
    EmailEntity const entity = users_.Public(address);
    email_crypto::EntityID const id = entity.get_entity_id();
    if (entity.get_entity_type() == EntityType::E2E_GROUP) {
      contacts_.CreateContactGroupRecord(user_.context.ctx, GroupID(id.id()), id.cloud_id().id(), 0,
                                         entity.get_fp_tails());
    } else {
      contacts_.CreateContactUserRecord(user_.context.ctx, UserID(id.id()), id.cloud_id().id(), 0,
                                        entity.get_fp_tails(), false);
    }
  }

  // The contact-store reads of that kind logged so far.
  std::vector<std::string> contactReads(std::string const& function) const {
    return testing::LoggedMessages(user_.context.logger, "SQLContactStorage", function);
  }

  EmailTestUser user_;
  testing::SimulatedEmailUsers users_;
  contacts::SQLContactStorage contacts_;
  int calls_ = 0;
};

TEST_F(JxmailIdentityTest, EachEntityTypeAnswersOrFailsTheCall) {
  struct Case {
    std::string address;
    EmailIdentityStatus status;
    bool is_e2ee;
    std::string adn;
    std::set<std::string> fingerprinted;
    int error_code;  // 0: a response
    std::string error_msg;
  } const cases[] = {
      {kBob, EmailIdentityStatus::VALID_IDENTITY, true, "example.com", {kBob}, 0, ""},
      {kTeam,
       EmailIdentityStatus::VALID_IDENTITY,
       true,
       "groups.example.com",
       {kCarol, kDave, kTeam},
       0,
       ""},
      {kUnknown,
       {},
       false,
       "",
       {},
       10001,
       "internal error during HasIdentityByEmail: no internal entity exists for: " + kUnknown},
      {kExternal,
       {},
       false,
       "",
       {},
       10001,
       "internal error during HasIdentityByEmail: no internal entity exists for: " + kExternal},
      {kCsms,
       {},
       false,
       "",
       {},
       1,
       "internal error during HasIdentityByEmail: hasIdentityByEmailBatch: unexpected entity "
       "type: CSMS"},
      {kServerDh,
       {},
       false,
       "",
       {},
       1,
       "internal error during HasIdentityByEmail: hasIdentityByEmailBatch: unexpected entity "
       "type: SERVER_DH"},
      {kList, EmailIdentityStatus::MAILING_LIST_NO_IDENTITY, false, "", {}, 0, ""},
      {kVirtual, EmailIdentityStatus::VIRTUAL_USER_NO_IDENTITY, false, "", {}, 0, ""},
      {kPreprovisioned, EmailIdentityStatus::VALID_IDENTITY_NO_KEYS, false, "", {}, 0, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.address);
    RecordedCall const answer = single(c.address);
    if (c.error_code != 0) {
      ASSERT_TRUE(answer.error.has_value());
      EXPECT_EQ(answer.error->get_error_code(), c.error_code);
      EXPECT_EQ(answer.error->get_error_msg(), c.error_msg);
      continue;
    }
    ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
    auto const& response = answer.As<EmailIdentityResponse>();
    EXPECT_EQ(response.email, c.address);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.is_e2ee, c.is_e2ee);
    EXPECT_EQ(response.adn, c.adn);
    std::set<std::string> fingerprinted;
    for (auto const& [address, item] : response.sigchain_fingerprints) {
      fingerprinted.insert(address);
      EXPECT_EQ(item.fingerprint, users_.Public(address).get_fingerprint()) << address;
      EXPECT_FALSE(item.fingerprint.empty());
      EXPECT_EQ(item.verification, FingerprintVerificationStatus::UNVERIFIED) << address;
    }
    EXPECT_EQ(fingerprinted, c.fingerprinted);
  }
}

TEST_F(JxmailIdentityTest, EachCallIsTracedAndEachLookupLoggedWithTheIdAndType) {
  single("Bob@Example.com");
  batch({kCarol, kDave, kCarol});
  EXPECT_THAT(user_.HostLines("HasIdentityByEmail"), Contains("D + Bob@Example.com"));
  EXPECT_THAT(user_.HostLines("HasIdentityByEmailBatch"), Contains("D + 3"));
  std::string const id = users_.EntityID(kBob).id();
  EXPECT_THAT(user_.HostLines("hasIdentityByEmailBatch"),
              Contains("D Email: " + kBob + " resolves to id: " + id + " type: E2E_USER"));
  EXPECT_EQ(user_.HostLines("hasIdentityByEmailBatch").size(), 3u);
}

TEST_F(JxmailIdentityTest, OneLatestLookupPerDistinctAddressAnsweredUnderItsNormalForm) {
  Responses const responses = responsesFor({kBob, "  BOB+news@example.com", kTeam, kBob});
  std::vector<std::string> emails;
  for (auto const& response : responses) emails.push_back(response.email);
  EXPECT_THAT(emails, UnorderedElementsAre(kBob, kTeam));

  EXPECT_EQ(finder().BatchCalls(), 1u);
  auto const lookups = finder().Log().Calls(FakeEmailKeyFinder::kGetEntityBatch);
  std::vector<std::string> looked_up;
  for (auto const& call : lookups) {
    looked_up.push_back(call.ids[0]);
    EXPECT_EQ(call.As<KeyFindOptions>().Freshness(), std::chrono::milliseconds(0)) << call.ids[0];
  }
  EXPECT_THAT(looked_up, UnorderedElementsAre(kBob, kTeam));
}

TEST_F(JxmailIdentityTest, AnEmptyListStillAsksTheFinderOnceAndAnswersEmpty) {
  EXPECT_THAT(responsesFor({}), IsEmpty());
  EXPECT_EQ(finder().BatchCalls(), 1u);
}

TEST_F(JxmailIdentityTest, AnAddressTheFinderLeavesOutGetsNoResponse) {
  finder().LeaveOutOfBatch(NormalizedJxmailAddress(kBob));
  Responses const responses = responsesFor({kBob, kCarol});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].email, kCarol);

  RecordedCall const answer = single(kBob);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 1);
  EXPECT_THAT(answer.error->get_error_msg(), StartsWith("error during HasIdentityByEmail: "));
}

TEST_F(JxmailIdentityTest, OneExternalAddressAmongValidOnesFailsTheWholeBatch) {
  RecordedCall const answer = batch({kBob, kExternal, kTeam});
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 10001);
  EXPECT_EQ(
      answer.error->get_error_msg(),
      "internal error during HasIdentityByEmailBatch: no internal entity exists for: " + kExternal);
  EXPECT_FALSE(answer.value.has_value());
}

TEST_F(JxmailIdentityTest, AnEntryAnsweredWithAnErrorFailsTheBatchAsThatError) {
  std::exception_ptr const failure = testing::KeyServerFailure(RaradiverErrorCode{41});
  finder().SetError(NormalizedJxmailAddress(kDave), failure);
  RecordedCall const answer = batch({kBob, kDave, kTeam});
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), ExceptionToErrorDesc("", failure).get_error_code());
  EXPECT_THAT(answer.error->get_error_msg(), HasSubstr("simulated key server failure"));
  // Rebuilt as the key server's error, not a plain one of the same code.
  auto const info =
      std::dynamic_pointer_cast<SigchainServerErrorInfo>(answer.error->get_exception_info());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->get_api_code(), 41);
}

TEST_F(JxmailIdentityTest, AnAnswerWithoutTheAddressesOwnEntityFailsTheCall) {
  std::string const alias = "alias@example.com";
  finder().SetEntities(NormalizedJxmailAddress(alias), {users_.Public(kBob)});
  RecordedCall const answer = single(alias);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 1);
  EXPECT_EQ(
      answer.error->get_error_msg(),
      "internal error during HasIdentityByEmail: find_entity_by_email: unable to resolve " + alias);
}

TEST_F(JxmailIdentityTest, AnAddressThatDoesNotNormaliseFailsBeforeAnyLookup) {
  RecordedCall const answer = batch({kBob, "two@at@signs"});
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 12001);
  EXPECT_EQ(finder().BatchCalls(), 0u);
}

TEST_F(JxmailIdentityTest, AnObsoleteManifestVersionFailsBeforeAnyLookup) {
  user_.context.gctx.SetManifestVersionObsolescence(ManifestVersionObsolescence::OBSOLETE);
  RecordedCall const answer = single(kBob);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 16);
  EXPECT_THAT(answer.error->get_error_msg(),
              StartsWith("internal error during HasIdentityByEmail: CheckMinManifestVersion: "));
  EXPECT_EQ(finder().BatchCalls(), 0u);
}

TEST_F(JxmailIdentityTest, AFingerprintIsVerifiedOnlyWhileTheContactRecordMatches) {
  auto verification = [&] { return responseFor(kBob).sigchain_fingerprints.at(kBob).verification; };
  EXPECT_EQ(verification(), FingerprintVerificationStatus::UNVERIFIED);

  recordContact(kBob);
  EXPECT_EQ(verification(), FingerprintVerificationStatus::VERIFIED);

  std::string const recorded = users_.Public(kBob).get_fingerprint();
  SimulatedUser moved = users_.User(kBob);
  moved.chain_tail = 1;
  users_.AddUser(kBob, moved);
  install();
  EmailIdentityResponse const after = responseFor(kBob);
  EXPECT_NE(after.sigchain_fingerprints.at(kBob).fingerprint, recorded);
  EXPECT_EQ(after.sigchain_fingerprints.at(kBob).verification,
            FingerprintVerificationStatus::UNVERIFIED);
}

// Bob, verified, is looked up while the store cannot say what was verified:
// a read that fails fails the lookup, singly and in a batch, rather than
// answering with a status no record backs; a row that lost its tail or
// holds a time out of range is no verified record: answered, unverified,
// with the current fingerprint. Each case starts from intact rows.
TEST_F(JxmailIdentityTest, AContactStoreThatCannotBeReadNeverAnswersVerified) {
  struct Case {
    char const* failure;
    bool fails_the_call;  // or answers unverified
  };
  Case const cases[] = {
      {"DROP TABLE user_contact_records;", true},
      {"DROP TABLE email_contact_records;", true},
      {"UPDATE user_contact_records SET ctime='9999-12-31 23:59:59';", false},
      {"UPDATE user_contact_records SET user_chain_tail='';", false},
      {"DROP TABLE group_contact_records;", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.failure);
    // The tables again, for each case.
    for (char const* table :
         {"user_contact_records", "group_contact_records", "email_contact_records"}) {
      user_.context.gctx.GetDBConn()->Exec(std::string("DROP TABLE IF EXISTS ") + table + ";");
    }
    contacts::SQLContactStorage const recreated(&user_.context.gctx);
    recordContact(kBob);
    recordContact(kTeam);
    contacts_.CreateVerifiedEmailRecord(user_.context.ctx, kBob,
                                        users_.EntityID(kBob).SerializeAsString());
    ASSERT_EQ(responseFor(kBob).sigchain_fingerprints.at(kBob).verification,
              FingerprintVerificationStatus::VERIFIED);
    // The statement text is the test's own; nothing outside goes into it.
    user_.context.gctx.GetDBConn()->Exec(c.failure);

    std::string const looked_up =
        std::string(c.failure).find("group") != std::string::npos ? kTeam : kBob;
    for (RecordedCall const& answer : {single(looked_up), batch({kCarol, looked_up})}) {
      EXPECT_EQ(answer.error.has_value(), c.fails_the_call)
          << (c.fails_the_call ? "answered without its contact record" : answer.error->printf());
      if (answer.error) continue;
      Responses const responses = answer.op == "OnHasIdentityByEmail"
                                      ? Responses{answer.As<EmailIdentityResponse>()}
                                      : answer.As<Responses>();
      for (EmailIdentityResponse const& response : responses) {
        if (response.email != looked_up) continue;
        EXPECT_EQ(response.sigchain_fingerprints.at(looked_up).verification,
                  FingerprintVerificationStatus::UNVERIFIED);
        EXPECT_EQ(response.sigchain_fingerprints.at(looked_up).fingerprint,
                  users_.Public(looked_up).get_fingerprint());
      }
    }
  }
}

// Bob was verified behind his address; the key finder then answers it with
// carol's keys, and carol was met before. Bob's address does not show her as
// verified.
TEST_F(JxmailIdentityTest, AnotherEntityUnderAVerifiedAddressIsNotVerified) {
  recordContact(kBob);
  recordContact(kCarol);
  contacts_.CreateVerifiedEmailRecord(user_.context.ctx, kBob,
                                      users_.EntityID(kBob).SerializeAsString());
  auto verification = [&] { return responseFor(kBob).sigchain_fingerprints.at(kBob).verification; };
  EXPECT_EQ(verification(), FingerprintVerificationStatus::VERIFIED);

  EmailEntity const carol = users_.Public(kCarol);
  finder().SetEntities(NormalizedJxmailAddress(kBob),
                       {EmailEntity(NormalizedJxmailAddress(kBob), carol.get_entity_id(),
                                    carol.get_latest_encryption_key(), carol.get_all_signing_keys(),
                                    carol.get_seqno(), carol.get_adn(), carol.get_fp_tails())});
  EXPECT_EQ(verification(), FingerprintVerificationStatus::UNVERIFIED);
  EXPECT_EQ(responseFor(kCarol).sigchain_fingerprints.at(kCarol).verification,
            FingerprintVerificationStatus::VERIFIED);
}

TEST_F(JxmailIdentityTest, EveryEntityOfAGroupIsLookedUpAsAGroupContact) {
  recordContact(kTeam);
  // Remembered as a user, which a group's answer does not consult.
  recordContact(kCarol);
  std::size_t const user_reads = contactReads("GetContactUserRecord").size();
  std::size_t const group_reads = contactReads("GetContactGroupRecord").size();

  EmailIdentityResponse const team = responseFor(kTeam);
  auto const& fingerprints = team.sigchain_fingerprints;
  EXPECT_EQ(fingerprints.at(kTeam).verification, FingerprintVerificationStatus::VERIFIED);
  EXPECT_EQ(fingerprints.at(kCarol).verification, FingerprintVerificationStatus::UNVERIFIED);
  EXPECT_EQ(fingerprints.at(kDave).verification, FingerprintVerificationStatus::UNVERIFIED);

  EXPECT_EQ(contactReads("GetContactUserRecord").size(), user_reads);
  auto const reads = contactReads("GetContactGroupRecord");
  std::vector<std::string> const new_reads(reads.begin() + group_reads, reads.end());
  ASSERT_EQ(new_reads.size(), 3u);
  for (auto const& address : {kCarol, kDave, kTeam}) {
    std::string const id = users_.EntityID(address).id();
    EXPECT_EQ(std::count_if(new_reads.begin(), new_reads.end(),
                            [&](std::string const& read) {
                              return read.find("group_id: " + id + " ") != std::string::npos;
                            }),
              1)
        << address;
  }

  // Carol's own lookup reads her user record.
  EXPECT_EQ(responseFor(kCarol).sigchain_fingerprints.at(kCarol).verification,
            FingerprintVerificationStatus::VERIFIED);
}

TEST(JxmailIdentityGateTest, NothingIsDeliveredBeforeSignIn) {
  for (bool const inited : {false, true}) {
    SCOPED_TRACE(inited);
    EmailTestUser::Options options;
    options.ready = false;
    EmailTestUser user(options);
    if (inited) user.Init();
    user.jxmail().HasIdentityByEmail("early", kBob);
    user.jxmail().HasIdentityByEmailBatch("early-batch", {kBob});
    // Uninit runs whatever reached the pool and flushes the queue: a queued
    // answer would show as a skipped task.
    user.jxmail().Uninit();
    user.Pump();
    EXPECT_EQ(user.app.log().Count("OnHasIdentityByEmail"), 0u);
    EXPECT_EQ(user.app.log().Count("OnHasIdentityByEmailBatch"), 0u);
    for (auto const& line : user.app.Logs()) {
      EXPECT_THAT(line.line, AllOf(Not(HasSubstr("OnHasIdentityByEmailTask")),
                                   Not(HasSubstr("OnHasIdentityByEmailBatchTask"))));
    }
  }
}

}  // namespace
}  // namespace jexobase::jxmail
