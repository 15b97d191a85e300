#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/email_identity_response.h"
#include "api/fingerprint_change.h"
#include "api/group_id.h"
#include "api/key_resolution_options.h"
#include "api/manifest_version_obsolescence.h"
#include "api/user_id.h"
#include "contacts/sql_contact_storage.h"
#include "core/chain_type.h"
#include "core/enum_names.h"
#include "core/internal_entity_does_not_exist.h"
#include "email/jxmail.h"
#include "email/metadata_calls.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_names.h"
#include "runtime/db/conn.h"
#include "support/damaged_contact_rows.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"
#include "support/thread_count.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using testing::EmailTestUser;
using testing::RecordedCall;
using testing::SimulatedUser;

std::string const kAlice = "alice@example.com";  // the test user's own address
std::string const kBob = "bob@example.com";
std::string const kTeam = "team@example.com";
std::string const kList = "list@example.com";
std::string const kDraft = "draft@example.com";
std::string const kMallory = "mallory@example.com";

class JxmailVerifyFingerprintTest : public ::testing::Test {
 protected:
  JxmailVerifyFingerprintTest() {
    users_.AddUser(kAlice);
    users_.AddUser(kBob);
    users_.AddGroup(kTeam, {kAlice, kBob});
    users_.AddVirtualUser(kList);
    users_.AddEntity(EmailEntity::DraftEntity(NormalizedJxmailAddress(kDraft)));
    users_.InstallInto(*user_.key_finder());
    // A time apart from the clock's start, in whole seconds as stored.
    user_.context.clock.Advance(std::chrono::seconds(90));
  }

  RecordedCall verify(std::string const& call_id, std::string const& email,
                      std::string const& fingerprint) {
    user_.jxmail().VerifyFingerprint(call_id, email, fingerprint);
    return user_.AnswerTo("OnFingerprintVerified", call_id);
  }

  std::optional<raradiver::v1::ContactUserRecord> userRecord(std::string const& address) {
    auto const id = users_.EntityID(address);
    return contacts_.GetContactUserRecord(user_.context.ctx, UserID(id.id()), id.cloud_id().id());
  }

  // The identity answer's fingerprint item for one address.
  EmailIdentityResponse::SigchainFingerprintItem identityOf(std::string const& call_id,
                                                            std::string const& address) {
    user_.jxmail().HasIdentityByEmail(call_id, address);
    RecordedCall const answer = user_.AnswerTo("OnHasIdentityByEmail", call_id);
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    return answer.error ? EmailIdentityResponse::SigchainFingerprintItem{}
                        : answer.As<EmailIdentityResponse>().sigchain_fingerprints.at(address);
  }

  // Pumps until the manifest call answers; returns the host's callbacks.
  std::vector<std::string> createManifestTo(std::string const& call_id,
                                            std::string const& recipient,
                                            KeyResolutionOptions const& options = {}) {
    auto const piece = user_.jxmail().EncryptPiece("body");
    EXPECT_TRUE(piece.is_result());
    user_.app.log().Clear();
    user_.jxmail().CreateManifest(call_id, kAlice, {recipient}, {}, {piece.get_result().first}, "",
                                  options);
    EXPECT_TRUE(user_.PumpUntilCallbacks("OnManifestCreated", 1));
    std::vector<std::string> callbacks;
    for (auto const& op : user_.app.log().Ops()) {
      if (op != "OnJexobaseLog") callbacks.push_back(op);
    }
    return callbacks;
  }

  EmailTestUser user_;
  testing::SimulatedEmailUsers users_;
  contacts::SQLContactStorage contacts_{&user_.context.gctx};
  metadata_test::MetadataCaller metadata_;
};

TEST_F(JxmailVerifyFingerprintTest, AMismatchIsRefusedAndNothingIsRecorded) {
  RecordedCall const answer = verify("v1", "Bob@Example.com", "stale-fingerprint");
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 13007);
  EXPECT_EQ(answer.error->get_error_msg(),
            "internal error during VerifyFingerprint: operator(): unable to verify fingerprint for "
            "bob@example.com: stale-fingerprint, mismatch with current value: " +
                users_.Public(kBob).get_fingerprint());
  EXPECT_FALSE(userRecord(kBob).has_value());
}

TEST_F(JxmailVerifyFingerprintTest, AUserIsRecordedWithItsTailsAtTheClocksTime) {
  EmailEntity const bob = users_.Public(kBob);
  RecordedCall const answer = verify("v2", kBob, bob.get_fingerprint());
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();

  auto const record = userRecord(kBob);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->user_chain_tail().SerializeAsString(),
            bob.get_sigchain_tail(ChainType::USER).SerializeAsString());
  EXPECT_EQ(record->account_chain_tail().SerializeAsString(),
            bob.get_sigchain_tail(ChainType::ACCOUNT).SerializeAsString());
  EXPECT_EQ(record->mtime().time(), user_.context.clock.UTCnow());
  // Verifying is not meeting.
  EXPECT_EQ(record->meeting_count(), 0u);
  // The address is remembered as bob's.
  EXPECT_EQ(contacts_.GetVerifiedEmailRecord(user_.context.ctx, kBob),
            users_.EntityID(kBob).SerializeAsString());
}

TEST_F(JxmailVerifyFingerprintTest, AGroupIsRecordedWithItsThreeTails) {
  EmailEntity const team = users_.Public(kTeam);
  RecordedCall const answer = verify("v3", kTeam, team.get_fingerprint());
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();

  auto const id = users_.EntityID(kTeam);
  auto const record =
      contacts_.GetContactGroupRecord(user_.context.ctx, GroupID(id.id()), id.cloud_id().id());
  ASSERT_TRUE(record.has_value());
  for (auto const& [stored, chain] :
       {std::pair{record->account_chain_tail(), ChainType::ACCOUNT},
        std::pair{record->group_chain_tail(), ChainType::GROUP},
        std::pair{record->groupkeys_chain_tail(), ChainType::GROUPKEYS}}) {
    EXPECT_EQ(stored.SerializeAsString(), team.get_sigchain_tail(chain).SerializeAsString());
  }
  EXPECT_EQ(record->mtime().time(), user_.context.clock.UTCnow());
  EXPECT_FALSE(userRecord(kTeam).has_value());
  EXPECT_EQ(contacts_.GetVerifiedEmailRecord(user_.context.ctx, kTeam), id.SerializeAsString());
}

TEST_F(JxmailVerifyFingerprintTest, OnlyUsersAndGroupsCanBeVerified) {
  for (auto const& address : {kList, kDraft}) {
    SCOPED_TRACE(address);
    EmailEntity const entity = users_.Public(address);
    RecordedCall const answer = verify(address, address, entity.get_fingerprint());
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->get_error_code(), 1);
    EXPECT_EQ(answer.error->get_error_msg(),
              "internal error during VerifyFingerprint: operator(): invalid entity type for "
              "VerifyFingerprint: " +
                  to_string(entity.get_entity_type()));
  }
}

TEST_F(JxmailVerifyFingerprintTest, AVerifiedChangeIsNoLongerReportedBySending) {
  auto const id = users_.EntityID(kBob);
  contacts_.CreateContactUserRecord(user_.context.ctx, UserID(id.id()), id.cloud_id().id(), 0,
                                    users_.Public(kBob).get_fp_tails(), false);
  SimulatedUser moved;
  moved.chain_tail = 1;
  users_.AddUser(kBob, moved);
  users_.InstallInto(*user_.key_finder());
  ASSERT_THAT(createManifestTo("before", kBob),
              ElementsAre("FingerprintChanged", "OnManifestCreated"));

  RecordedCall const answer = verify("v4", kBob, users_.Public(kBob).get_fingerprint());
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();

  EXPECT_THAT(createManifestTo("after", kBob), ElementsAre("OnManifestCreated"));
  EXPECT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value());
}

// A verified contact's keys change while his contact record cannot be read
// (the verified address still can): the mail fails before anything is
// sealed, rather than taking him for a first contact with nothing to check.
// A row that is there but unreadable is a reported change; a table that is
// gone fails the read.
TEST_F(JxmailVerifyFingerprintTest, AContactRecordThatCannotBeReadFailsTheMail) {
  struct Failure {
    char const* statement;
    std::vector<std::string> callbacks;
  };
  Failure const failures[] = {
      // A time beyond what the record's time field holds.
      {"UPDATE user_contact_records SET ctime='9999-12-31 23:59:59';",
       {"FingerprintChanged", "OnManifestCreated"}},
      {"DROP TABLE user_contact_records;", {"OnManifestCreated"}},
  };
  for (auto const& [failure, callbacks] : failures) {
    SCOPED_TRACE(failure);
    users_.AddUser(kBob);
    users_.InstallInto(*user_.key_finder());
    RecordedCall const verified = verify("verify", kBob, users_.Public(kBob).get_fingerprint());
    ASSERT_FALSE(verified.error.has_value()) << verified.error->printf();
    SimulatedUser moved;
    moved.chain_tail = 1;
    users_.AddUser(kBob, moved);
    users_.InstallInto(*user_.key_finder());
    // The statement text is the test's own; nothing outside goes into it.
    user_.context.gctx.GetDBConn()->Exec(failure);
    ASSERT_TRUE(contacts_.GetVerifiedEmailRecord(user_.context.ctx, kBob).has_value());

    EXPECT_EQ(createManifestTo(std::string("mail-") + failure, kBob), callbacks);
    auto const answer = user_.app.log().Last("OnManifestCreated");
    ASSERT_TRUE(answer->error.has_value()) << "a manifest was sealed to bob's changed keys";
    // The table again, for the next case.
    user_.context.gctx.GetDBConn()->Exec("DROP TABLE IF EXISTS user_contact_records;");
    contacts::SQLContactStorage const recreated(&user_.context.gctx);
  }
}

// A verified contact's keys change while his stored record has lost a tail
// it cannot be read without (emptied or NULL where the store keeps it):
// the row is there but cannot be checked against, so the mail and the
// metadata of his mailbox fail before anything is sealed, rather than taking him
// for a first contact with nothing to check. The same for a group, for
// every kind of metadata, and for a row that cannot be read at all.
TEST_F(JxmailVerifyFingerprintTest, AContactRecordWithoutARequiredTailFailsTheMail) {
  users_.AddGroup("other@example.com", {kAlice});
  EmailEntity const other = users_.Public("other@example.com");
  struct Case {
    std::string recipient;
    char const* corruption;
  };
  // The intact rows first: the change is found from them.
  Case const cases[] = {
      {kBob, "-- intact"},
      {kTeam, "-- intact"},
      {kBob, "UPDATE user_contact_records SET user_chain_tail='';"},
      {kBob, "UPDATE user_contact_records SET user_chain_tail=NULL;"},
      {kTeam, "UPDATE group_contact_records SET group_chain_tail='';"},
      {kTeam, "UPDATE group_contact_records SET account_chain_tail=NULL;"},
      {kTeam, "UPDATE group_contact_records SET groupkeys_chain_tail='';"},
      // A stored time out of range.
      {kBob, "UPDATE user_contact_records SET ctime='9999-12-31 23:59:59';"},
  };
  uint32_t tail = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.corruption);
    NormalizedJxmailAddress const address(c.recipient);
    // Verified as he is now, then his keys move.
    SimulatedUser before;
    before.chain_tail = tail++;
    users_.AddUser(kBob, before);
    users_.InstallInto(*user_.key_finder());
    RecordedCall const verified = verify(std::string("verify-") + c.corruption, c.recipient,
                                         users_.Public(c.recipient).get_fingerprint());
    ASSERT_FALSE(verified.error.has_value()) << verified.error->printf();
    if (c.recipient == kBob) {
      SimulatedUser moved;
      moved.chain_tail = tail++;
      users_.AddUser(kBob, moved);
      users_.InstallInto(*user_.key_finder());
    } else {
      EmailEntity const team = users_.Public(kTeam);
      EmailEntity const rekeyed(address, team.get_entity_id(), team.get_latest_encryption_key(),
                                team.get_all_signing_keys(), team.get_seqno(), team.get_adn(),
                                other.get_fp_tails());
      ASSERT_NE(rekeyed.get_fingerprint(), team.get_fingerprint());
      auto entities = users_.Entities(kTeam);
      entities.back() = rekeyed;
      user_.key_finder()->SetEntities(address, entities);
    }
    // The statement text is the test's own; nothing outside goes into it.
    if (c.corruption[0] != '-') user_.context.gctx.GetDBConn()->Exec(c.corruption);

    // Failing as a read error or as a reported change both refuse.
    createManifestTo(std::string("mail-") + c.corruption, c.recipient);
    EXPECT_TRUE(user_.app.log().Last("OnManifestCreated")->error.has_value())
        << "a manifest was sealed to changed keys";

    for (metadata_test::MetadataKind const& kind : metadata_test::kinds()) {
      RecordedCall const item = metadata_.run(user_, kind.encrypt, c.recipient, "text");
      EXPECT_TRUE(item.error.has_value()) << "a " << kind.name << " was sealed to changed keys";
    }
  }
}

// A verified contact's row, as an older release or another writer leaves it,
// can no longer be read. It stands for a state nothing matches: mail, every
// kind of metadata and the identity answer all report a change from no
// fingerprint to the current one, nothing is sealed, and the user's
// acknowledgement of the current fingerprint mends the row, whether it
// comes after the change was reported or before any call read the row. An
// acknowledgement that fails, of another fingerprint or for a write the
// store refuses, leaves the row refusing.
TEST_F(JxmailVerifyFingerprintTest, AnUnreadableContactRowIsAChangeTheUserCanAcknowledge) {
  enum class Order { kAcknowledgedAfterTheChange, kAcknowledgedAtOnce, kFirstWriteRefused };
  struct Variant {
    Order order;
    char const* name;
  };
  Variant const variants[] = {
      {Order::kAcknowledgedAfterTheChange, "acknowledged after the change"},
      {Order::kAcknowledgedAtOnce, "acknowledged before any call"},
      {Order::kFirstWriteRefused, "the first acknowledgement's write refused"},
  };
  for (Variant const& variant : variants) {
    for (testing::DamagedContactRow const& row : testing::DamagedContactRows()) {
      std::string const recipient = row.user() ? kBob : kTeam;
      std::string const tag = std::to_string(static_cast<int>(variant.order)) + "-" + row.damage;
      SCOPED_TRACE(std::string(variant.name) + ", " + row.table + " " + row.damage);
      std::string const current = users_.Public(recipient).get_fingerprint();
      ASSERT_FALSE(verify("verify-" + tag, recipient, current).error.has_value());
      db::Conn& db = *user_.context.gctx.GetDBConn();
      testing::Damage(db, row);

      auto const refuses = [&](std::string const& call) {
        EXPECT_THAT(createManifestTo("mail-" + call + tag, recipient),
                    ElementsAre("FingerprintChanged", "OnManifestCreated"));
        auto const notice = user_.app.log().Last("FingerprintChanged");
        ASSERT_TRUE(notice.has_value());
        auto const changes = notice->As<std::vector<FingerprintChange>>();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].email, recipient);
        EXPECT_EQ(changes[0].old_fingerprint, "");
        EXPECT_EQ(changes[0].new_fingerprint, current);
        EXPECT_EQ(user_.app.log().Last("OnManifestCreated")->error->get_error_code(), 12101);
        for (metadata_test::MetadataKind const& kind : metadata_test::kinds()) {
          RecordedCall const item = metadata_.run(user_, kind.encrypt, recipient, "text");
          ASSERT_TRUE(item.error.has_value()) << "a " << kind.name << " was sealed";
          EXPECT_EQ(item.error->get_error_code(), 12101) << kind.name;
        }
        auto const shown = identityOf("identity-" + call + tag, recipient);
        EXPECT_EQ(shown.fingerprint, current);
        EXPECT_EQ(shown.verification, FingerprintVerificationStatus::UNVERIFIED);
      };
      switch (variant.order) {
        case Order::kAcknowledgedAfterTheChange:
          refuses("first-");
          // An acknowledgement of another fingerprint fails and mends
          // nothing.
          EXPECT_EQ(verify("stale-" + tag, recipient, "stale").error->get_error_code(), 13007);
          refuses("still-");
          break;
        case Order::kAcknowledgedAtOnce:
          break;
        case Order::kFirstWriteRefused:
          // The statements are the test's own.
          db.Exec("CREATE TRIGGER refuse_writes BEFORE INSERT ON " + row.table +
                  " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
          EXPECT_TRUE(verify("refused-" + tag, recipient, current).error.has_value());
          db.Exec("DROP TRIGGER refuse_writes;");
          refuses("refused-");
          break;
      }

      ASSERT_FALSE(verify("ack-" + tag, recipient, current).error.has_value());
      EXPECT_THAT(createManifestTo("after-" + tag, recipient), ElementsAre("OnManifestCreated"));
      EXPECT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value());
      EXPECT_EQ(identityOf("identity-after-" + tag, recipient).verification,
                FingerprintVerificationStatus::VERIFIED);
    }
  }
}

// Red team: more forms of a verified contact's row that another writer
// leaves unreadable, each read by mail and the identity answer as a change
// the user can acknowledge; an acknowledgement whose write fails leaves the
// row refusing, and a later one mends it.
TEST_F(JxmailVerifyFingerprintTest, MoreUnreadableRowFormsAreChangesTheUserCanAcknowledge) {
  struct Form {
    std::string recipient;
    std::string damage;
  };
  std::vector<Form> const forms{
      {kBob, "UPDATE user_contact_records SET meeting_count=-1;"},
      {kBob, "UPDATE user_contact_records SET meeting_count=4294967295;"},
      {kBob, "UPDATE user_contact_records SET ctime='not a time';"},
      {kBob, "UPDATE user_contact_records SET mtime=DATETIME(-1, 'unixepoch');"},
      {kBob, "UPDATE user_contact_records SET last_synced='2300-01-01 00:00:00';"},
      {kTeam, "UPDATE group_contact_records SET last_synced='2300-01-01 00:00:00';"},
      {kTeam, "UPDATE group_contact_records SET ctime=X'00';"},
  };
  auto const db = user_.context.gctx.GetDBConn();
  for (Form const& form : forms) {
    SCOPED_TRACE(form.damage);
    std::string const current = users_.Public(form.recipient).get_fingerprint();
    EXPECT_FALSE(verify("verify-" + form.damage, form.recipient, current).error.has_value());
    db->Exec(form.damage);

    EXPECT_THAT(createManifestTo("mail-" + form.damage, form.recipient),
                ElementsAre("FingerprintChanged", "OnManifestCreated"));
    EXPECT_EQ(identityOf("identity-" + form.damage, form.recipient).verification,
              FingerprintVerificationStatus::UNVERIFIED);
    for (metadata_test::MetadataKind const& kind : metadata_test::kinds()) {
      RecordedCall const item = metadata_.run(user_, kind.encrypt, form.recipient, "text");
      ASSERT_TRUE(item.error.has_value()) << "a " << kind.name << " was sealed";
      EXPECT_EQ(item.error->get_error_code(), 12101) << kind.name;
    }

    db->Exec(
        "CREATE TRIGGER refuse_user BEFORE INSERT ON user_contact_records BEGIN SELECT "
        "RAISE(ABORT, 'disk full'); END;");
    db->Exec(
        "CREATE TRIGGER refuse_group BEFORE INSERT ON group_contact_records BEGIN SELECT "
        "RAISE(ABORT, 'disk full'); END;");
    EXPECT_TRUE(verify("failed-" + form.damage, form.recipient, current).error.has_value());
    db->Exec("DROP TRIGGER IF EXISTS refuse_user;");
    db->Exec("DROP TRIGGER IF EXISTS refuse_group;");
    EXPECT_THAT(createManifestTo("still-" + form.damage, form.recipient),
                ElementsAre("FingerprintChanged", "OnManifestCreated"));

    EXPECT_FALSE(verify("ack-" + form.damage, form.recipient, current).error.has_value());
    EXPECT_THAT(createManifestTo("after-" + form.damage, form.recipient),
                ElementsAre("OnManifestCreated"));
    EXPECT_EQ(identityOf("identity-after-" + form.damage, form.recipient).verification,
              FingerprintVerificationStatus::VERIFIED);
    // Each form on a fresh contact, whatever the form before it left: a
    // verified address whose row is gone would be a change of its own.
    db->Exec("DELETE FROM user_contact_records;");
    db->Exec("DELETE FROM group_contact_records;");
    db->Exec("DELETE FROM email_contact_records;");
  }
}

// Red team: another writer of the database deletes the contact row of a
// user or group the user verified, keeping the verified address, and the
// key server then moves the entity's keys. The verified address is the
// floor: with nothing left to remember what was verified, mail, items
// sealed to the entity and the identity answer all stop at a change from
// no fingerprint, until the user acknowledges the keys now shown.
TEST_F(JxmailVerifyFingerprintTest, AVerifiedEntityWhoseRowIsGoneIsAChange) {
  struct Row {
    std::string recipient;
    std::string table;
  };
  std::vector<Row> const rows{{kBob, "user_contact_records"}, {kTeam, "group_contact_records"}};
  auto const db = user_.context.gctx.GetDBConn();
  for (Row const& row : rows) {
    SCOPED_TRACE(row.table);
    ASSERT_FALSE(
        verify("verify-" + row.table, row.recipient, users_.Public(row.recipient).get_fingerprint())
            .error.has_value());
    // The statement text is the test's own.
    db->Exec("DELETE FROM " + row.table + ";");
    SimulatedUser moved = users_.User(row.recipient);
    moved.chain_tail = 1;
    users_.AddUser(row.recipient, moved);
    users_.InstallInto(*user_.key_finder());
    std::string const current = users_.Public(row.recipient).get_fingerprint();

    EXPECT_THAT(createManifestTo("mail-" + row.table, row.recipient),
                ElementsAre("FingerprintChanged", "OnManifestCreated"));
    auto const notice = user_.app.log().Last("FingerprintChanged");
    ASSERT_TRUE(notice.has_value());
    auto const changes = notice->As<std::vector<FingerprintChange>>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].email, row.recipient);
    EXPECT_EQ(changes[0].old_fingerprint, "");
    EXPECT_EQ(changes[0].new_fingerprint, current);
    for (metadata_test::MetadataKind const& kind : metadata_test::kinds()) {
      RecordedCall const item = metadata_.run(user_, kind.encrypt, row.recipient, "text");
      ASSERT_TRUE(item.error.has_value()) << "a " << kind.name << " was sealed";
      EXPECT_EQ(item.error->get_error_code(), 12101) << kind.name;
    }
    EXPECT_EQ(identityOf("identity-" + row.table, row.recipient).verification,
              FingerprintVerificationStatus::UNVERIFIED);

    ASSERT_FALSE(verify("ack-" + row.table, row.recipient, current).error.has_value());
    EXPECT_THAT(createManifestTo("after-" + row.table, row.recipient),
                ElementsAre("OnManifestCreated"));
    EXPECT_EQ(identityOf("identity-after-" + row.table, row.recipient).verification,
              FingerprintVerificationStatus::VERIFIED);
  }
}

// N and 4N cycles of a row damaged in every form, a reported change, the
// acknowledgement and a restart of the mail object: every cycle ends with
// mail going out, and the rows, threads and open files come back to what
// one cycle leaves.
TEST_F(JxmailVerifyFingerprintTest, RepeatedDamageAcknowledgementAndRestartComeBackToOneRow) {
  db::Conn& db = *user_.context.gctx.GetDBConn();
  auto const count = [&](std::string const& table) {
    std::uint64_t n = 0;
    // The statement text is the test's own; nothing outside goes into it.
    db.QueryRow("SELECT COUNT(*) FROM " + table + ";").Scan(&n);
    return n;
  };
  int calls = 0;
  auto const cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      for (testing::DamagedContactRow const& row : testing::DamagedContactRows()) {
        std::string const recipient = row.user() ? kBob : kTeam;
        std::string const current = users_.Public(recipient).get_fingerprint();
        std::string const tag = std::to_string(++calls);
        testing::Damage(db, row);
        ASSERT_THAT(createManifestTo("changed-" + tag, recipient),
                    ElementsAre("FingerprintChanged", "OnManifestCreated"))
            << row.damage;
        ASSERT_FALSE(verify("ack-" + tag, recipient, current).error.has_value()) << row.damage;
        user_.jxmail().Uninit();
        user_.Init();
        ASSERT_TRUE(user_.SignIn());
        ASSERT_THAT(createManifestTo("after-" + tag, recipient), ElementsAre("OnManifestCreated"))
            << row.damage;
        ASSERT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value()) << row.damage;
      }
    }
  };
  for (std::string const& recipient : {kBob, kTeam}) {
    ASSERT_FALSE(
        verify("verify-" + recipient, recipient, users_.Public(recipient).get_fingerprint())
            .error.has_value());
  }
  constexpr int kN = 2;
  cycles(1);
  std::size_t const threads = testing::ThreadCount();
  std::size_t const files = testing::OpenDescriptorCount();
  cycles(kN);
  cycles(4 * kN);
  EXPECT_EQ(count("user_contact_records"), 1u);
  EXPECT_EQ(count("group_contact_records"), 1u);
  EXPECT_EQ(count("email_contact_records"), 2u);
  EXPECT_EQ(testing::ThreadCount(), threads);
  EXPECT_EQ(testing::OpenDescriptorCount(), files);
}

// After bob is verified the key server answers his address with another
// user's keys, then as a user not yet provisioned (whose mail the server
// could read): mail to him and a label for his mailbox both stop at a
// reported change.
TEST_F(JxmailVerifyFingerprintTest, AVerifiedAddressAnsweredWithAnotherEntityIsAChange) {
  EmailEntity const bob = users_.Public(kBob);
  RecordedCall const answer = verify("v6", kBob, bob.get_fingerprint());
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();

  NormalizedJxmailAddress const address(kBob);
  users_.AddUser(kMallory);
  EmailEntity const mallory = users_.Public(kMallory);
  EmailEntity const impostor(address, mallory.get_entity_id(), mallory.get_latest_encryption_key(),
                             mallory.get_all_signing_keys(), mallory.get_seqno(), mallory.get_adn(),
                             mallory.get_fp_tails());
  for (EmailEntity const& answered :
       {impostor, EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())}) {
    SCOPED_TRACE(to_string(answered.get_entity_type()));
    user_.key_finder()->SetEntities(address, {answered});
    EXPECT_THAT(createManifestTo("mail-" + answered.get_entity_id().id(), kBob),
                ElementsAre("FingerprintChanged", "OnManifestCreated"));
    auto const changes =
        user_.app.log().Last("FingerprintChanged")->As<std::vector<FingerprintChange>>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].email, kBob);
    EXPECT_EQ(changes[0].old_fingerprint, bob.get_fingerprint());
    EXPECT_EQ(changes[0].new_fingerprint, answered.get_fingerprint());
    EXPECT_EQ(user_.app.log().Last("OnManifestCreated")->error->get_error_code(), 12101);

    user_.app.log().Clear();
    user_.jxmail().EncryptLabel("label", kBob, "Inbox");
    RecordedCall const label = user_.AnswerTo("OnLabelEncrypted", "label");
    ASSERT_TRUE(label.error.has_value());
    EXPECT_EQ(label.error->get_error_code(), 12101);
    EXPECT_EQ(user_.app.log().Calls("FingerprintChanged").size(), 1u);
  }
}

// Bob, verified, then answers as a user not yet provisioned, or as an
// outsider. Until alice acknowledges that he is no longer end to end every
// mail to him stops at the change; acknowledged, his mail goes by the method
// she chose, and is still refused where none but end-to-end is allowed.
TEST_F(JxmailVerifyFingerprintTest, AVerifiedAddressNoLongerEndToEndCanBeAcknowledged) {
  NormalizedJxmailAddress const address(kBob);
  EmailEntity const bob = users_.Public(kBob);
  KeyResolutionOptions plaintext;
  plaintext.method = KeyResolutionMethod::ExternalPlaintext;
  struct Case {
    char const* what;
    std::function<void()> answer;
  };
  Case const cases[] = {
      {"not provisioned",
       [&] {
         user_.key_finder()->SetEntities(
             address, {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())});
       }},
      // Last: the error stays set.
      {"outsider",
       [&] {
         user_.key_finder()->SetError(address,
                                      std::make_exception_ptr(InternalEntityDoesNotExist(kBob)));
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    user_.key_finder()->SetEntities(address, {bob});
    RecordedCall const verified =
        verify(std::string("verify-") + c.what, kBob, bob.get_fingerprint());
    ASSERT_FALSE(verified.error.has_value()) << verified.error->printf();
    c.answer();
    EXPECT_THAT(createManifestTo(std::string("changed-") + c.what, kBob, plaintext),
                ElementsAre("FingerprintChanged", "OnManifestCreated"));
    EXPECT_EQ(user_.app.log().Last("OnManifestCreated")->error->get_error_code(), 12101);

    // A fingerprint other than the empty one he now has is refused.
    RecordedCall const stale = verify(std::string("stale-") + c.what, kBob, bob.get_fingerprint());
    ASSERT_TRUE(stale.error.has_value());
    EXPECT_EQ(stale.error->get_error_code(), 13007);
    RecordedCall const acknowledged = verify(std::string("ack-") + c.what, kBob, "");
    ASSERT_FALSE(acknowledged.error.has_value()) << acknowledged.error->printf();

    EXPECT_THAT(createManifestTo(std::string("plaintext-") + c.what, kBob, plaintext),
                ElementsAre("OnManifestCreated"));
    EXPECT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value());
    EXPECT_THAT(createManifestTo(std::string("disallowed-") + c.what, kBob),
                ElementsAre("OnManifestCreated"));
    EXPECT_EQ(user_.app.log().Last("OnManifestCreated")->error->get_error_code(), 10004);
  }
}

// Acknowledging is for an address once verified: one never verified keeps
// the refusals of an address without an end-to-end entity.
TEST_F(JxmailVerifyFingerprintTest, AnAddressNeverVerifiedCannotBeAcknowledged) {
  NormalizedJxmailAddress const address(kMallory);
  user_.key_finder()->SetEntities(
      address, {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())});
  RecordedCall const preprovisioned = verify("preprovisioned", kMallory, "");
  ASSERT_TRUE(preprovisioned.error.has_value());
  EXPECT_EQ(preprovisioned.error->get_error_code(), 1);
  user_.key_finder()->SetError(address,
                               std::make_exception_ptr(InternalEntityDoesNotExist(kMallory)));
  RecordedCall const outsider = verify("outsider", kMallory, "");
  ASSERT_TRUE(outsider.error.has_value());
  EXPECT_EQ(outsider.error->get_error_code(), 10001);
  EXPECT_FALSE(contacts_.GetVerifiedEmailRecord(user_.context.ctx, kMallory).has_value());
}

// The acknowledgment keeps the entity verified, in a record that a reader
// not knowing the mark cannot take for a bare entity id, and acknowledging
// twice keeps it too. A record that names no entity, however it got so,
// stays a change for the end-to-end entity now under the address.
TEST_F(JxmailVerifyFingerprintTest, AnAcknowledgedOrDamagedRecordNamesNoEntityByItself) {
  NormalizedJxmailAddress const address(kBob);
  EmailEntity const bob = users_.Public(kBob);
  ASSERT_FALSE(verify("verify", kBob, bob.get_fingerprint()).error.has_value());
  user_.key_finder()->SetEntities(
      address, {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())});
  ASSERT_FALSE(verify("ack", kBob, "").error.has_value());
  std::optional<std::string> const acknowledged =
      contacts_.GetVerifiedEmailRecord(user_.context.ctx, kBob);
  ASSERT_TRUE(acknowledged.has_value());
  email_crypto::EntityID parsed;
  EXPECT_FALSE(parsed.ParseFromString(*acknowledged));
  EXPECT_NE(acknowledged->find(users_.EntityID(kBob).SerializeAsString()), std::string::npos);
  ASSERT_FALSE(verify("ack-again", kBob, "").error.has_value());
  EXPECT_EQ(contacts_.GetVerifiedEmailRecord(user_.context.ctx, kBob), acknowledged);

  user_.key_finder()->SetEntities(address, {bob});
  for (std::string const& damaged : {std::string(), acknowledged->substr(0, 1)}) {
    SCOPED_TRACE(damaged.size());
    contacts_.CreateVerifiedEmailRecord(user_.context.ctx, kBob, damaged);
    EXPECT_THAT(createManifestTo("damaged-" + std::to_string(damaged.size()), kBob),
                ElementsAre("FingerprintChanged", "OnManifestCreated"));
  }
}

// Red team: a hostile key server makes verified bob look gone, alice
// acknowledges that he is no longer end to end, and the server then answers
// his address as end to end again. Bob himself with the keys alice verified
// is no change; bob with other keys, or anyone else's keys under his
// address, is the change it was before the acknowledgment: she acknowledged
// that he has no end-to-end keys, not whatever keys come next.
TEST_F(JxmailVerifyFingerprintTest, AnAcknowledgedAddressThatTurnsEndToEndAgainIsCheckedAgain) {
  NormalizedJxmailAddress const address(kBob);
  EmailEntity const bob = users_.Public(kBob);
  RecordedCall const verified = verify("verify", kBob, bob.get_fingerprint());
  ASSERT_FALSE(verified.error.has_value()) << verified.error->printf();
  user_.key_finder()->SetEntities(
      address, {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())});
  RecordedCall const acknowledged = verify("ack", kBob, "");
  ASSERT_FALSE(acknowledged.error.has_value()) << acknowledged.error->printf();

  testing::SimulatedEmailUsers elsewhere;
  SimulatedUser moved;
  moved.chain_tail = 1;
  elsewhere.AddUser(kBob, moved);
  elsewhere.AddUser(kMallory);
  EmailEntity const mallory = elsewhere.Public(kMallory);
  EmailEntity const impostor(address, mallory.get_entity_id(), mallory.get_latest_encryption_key(),
                             mallory.get_all_signing_keys(), mallory.get_seqno(), mallory.get_adn(),
                             mallory.get_fp_tails());
  struct Case {
    char const* what;
    EmailEntity answered;
    bool change;
  };
  Case const cases[] = {
      {"bob as verified", bob, false},
      {"bob with other keys", elsewhere.Public(kBob), true},
      {"another user's keys", impostor, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    user_.key_finder()->SetEntities(address, {c.answered});
    std::vector<std::string> const callbacks =
        createManifestTo(std::string("mail-") + c.what, kBob);
    if (!c.change) {
      EXPECT_THAT(callbacks, ElementsAre("OnManifestCreated"));
      EXPECT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value());
      continue;
    }
    EXPECT_THAT(callbacks, ElementsAre("FingerprintChanged", "OnManifestCreated"))
        << "a manifest was sealed to keys alice never saw";
    auto const answer = user_.app.log().Last("OnManifestCreated");
    EXPECT_TRUE(answer->error.has_value());
    if (answer->error) {
      EXPECT_EQ(answer->error->get_error_code(), 12101);
    }

    user_.app.log().Clear();
    user_.jxmail().EncryptLabel(std::string("label-") + c.what, kBob, "Inbox");
    RecordedCall const label = user_.AnswerTo("OnLabelEncrypted", std::string("label-") + c.what);
    EXPECT_TRUE(label.error.has_value()) << "a label was sealed to keys alice never saw";
    if (label.error) {
      EXPECT_EQ(label.error->get_error_code(), 12101);
    }
  }
}

// The acknowledgement that a verified address is no longer end to end
// holds until the address resolves to the verified entity again: from then
// on bob is verified as before, so a key server that takes him back out of
// end to end is a change again, for every entry point, however often it
// flips him. One acknowledgement must not let every later downgrade through
// unseen.
TEST_F(JxmailVerifyFingerprintTest, AnAddressBackToTheVerifiedEntityIsVerifiedAgain) {
  NormalizedJxmailAddress const address(kBob);
  EmailEntity const bob = users_.Public(kBob);
  KeyResolutionOptions plaintext;
  plaintext.method = KeyResolutionMethod::ExternalPlaintext;
  auto const downgrade = [&] {
    user_.key_finder()->SetEntities(
        address, {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())});
  };
  ASSERT_FALSE(verify("verify", kBob, bob.get_fingerprint()).error.has_value());
  downgrade();
  ASSERT_FALSE(verify("ack", kBob, "").error.has_value());
  ASSERT_THAT(createManifestTo("acknowledged", kBob, plaintext), ElementsAre("OnManifestCreated"));

  struct Back {
    char const* what;
    std::function<void(std::string const&)> see;
  };
  Back const backs[] = {
      {"mail",
       [&](std::string const& tag) {
         EXPECT_THAT(createManifestTo("back-" + tag, kBob), ElementsAre("OnManifestCreated"));
       }},
      {"the identity answer",
       [&](std::string const& tag) {
         user_.jxmail().HasIdentityByEmail("identity-" + tag, kBob);
         RecordedCall const answer = user_.AnswerTo("OnHasIdentityByEmail", "identity-" + tag);
         ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
         EXPECT_EQ(answer.As<EmailIdentityResponse>().sigchain_fingerprints.at(kBob).verification,
                   FingerprintVerificationStatus::VERIFIED);
       }},
      {"a label",
       [&](std::string const& tag) {
         user_.jxmail().EncryptLabel("label-" + tag, kBob, "Inbox");
         EXPECT_FALSE(user_.AnswerTo("OnLabelEncrypted", "label-" + tag).error.has_value());
       }},
  };
  for (Back const& back : backs) {
    for (int flip = 0; flip < 2; ++flip) {
      std::string const tag = std::string(back.what) + "-" + std::to_string(flip);
      SCOPED_TRACE(tag);
      user_.key_finder()->SetEntities(address, {bob});
      back.see(tag);
      downgrade();
      EXPECT_THAT(createManifestTo("downgraded-" + tag, kBob, plaintext),
                  ElementsAre("FingerprintChanged", "OnManifestCreated"))
          << "a downgrade after bob came back went out unseen";
      ASSERT_FALSE(verify("ack-" + tag, kBob, "").error.has_value());
    }
  }
}

// Red team: as above, but the keys now under bob's address are those of
// mallory, whom alice verified at mallory's own address. Before the
// acknowledgment bob's address does not show them as verified; after it,
// it must not either: alice never verified them as bob's.
TEST_F(JxmailVerifyFingerprintTest, AnAcknowledgedAddressDoesNotShowAnotherContactsKeysAsVerified) {
  NormalizedJxmailAddress const address(kBob);
  users_.AddUser(kMallory);
  users_.InstallInto(*user_.key_finder());
  EmailEntity const mallory = users_.Public(kMallory);
  ASSERT_FALSE(verify("verify-mallory", kMallory, mallory.get_fingerprint()).error.has_value());
  ASSERT_FALSE(verify("verify-bob", kBob, users_.Public(kBob).get_fingerprint()).error.has_value());
  EmailEntity const impostor(address, mallory.get_entity_id(), mallory.get_latest_encryption_key(),
                             mallory.get_all_signing_keys(), mallory.get_seqno(), mallory.get_adn(),
                             mallory.get_fp_tails());
  auto const shown = [&](std::string const& call_id) {
    user_.jxmail().HasIdentityByEmail(call_id, kBob);
    RecordedCall const answer = user_.AnswerTo("OnHasIdentityByEmail", call_id);
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    if (answer.error) return FingerprintVerificationStatus::VERIFIED;
    return answer.As<EmailIdentityResponse>().sigchain_fingerprints.at(kBob).verification;
  };
  user_.key_finder()->SetEntities(address, {impostor});
  ASSERT_EQ(shown("before"), FingerprintVerificationStatus::UNVERIFIED);

  user_.key_finder()->SetEntities(
      address, {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())});
  ASSERT_FALSE(verify("ack", kBob, "").error.has_value());
  user_.key_finder()->SetEntities(address, {impostor});
  EXPECT_EQ(shown("after"), FingerprintVerificationStatus::UNVERIFIED)
      << "mallory's keys are shown as verified for bob's address";
  EXPECT_THAT(createManifestTo("mail", kBob),
              ElementsAre("FingerprintChanged", "OnManifestCreated"))
      << "a manifest was sealed to mallory's keys for bob";
}

// Red team: every read the acknowledgment and the check make fails closed,
// whatever table fails: the verified-address row (read by the
// acknowledgment itself), bob's user record, a verified group's record. A
// group row that is there but unreadable is a change; a table that is gone
// fails the call.
TEST_F(JxmailVerifyFingerprintTest, AReadThatFailsInTheAcknowledgmentOrTheCheckFailsTheCall) {
  NormalizedJxmailAddress const address(kBob);
  ASSERT_FALSE(verify("verify-bob", kBob, users_.Public(kBob).get_fingerprint()).error.has_value());
  ASSERT_FALSE(
      verify("verify-team", kTeam, users_.Public(kTeam).get_fingerprint()).error.has_value());

  // The acknowledgment of an outsider cannot read whether bob was verified.
  user_.key_finder()->SetError(address, std::make_exception_ptr(InternalEntityDoesNotExist(kBob)));
  user_.context.gctx.GetDBConn()->Exec("ALTER TABLE email_contact_records RENAME TO hidden;");
  RecordedCall const ack = verify("ack-unreadable", kBob, "");
  EXPECT_TRUE(ack.error.has_value()) << "acknowledged without reading the verified address";
  user_.context.gctx.GetDBConn()->Exec("ALTER TABLE hidden RENAME TO email_contact_records;");
  users_.InstallInto(*user_.key_finder());

  // The team's keys change while its group record cannot be read.
  testing::SimulatedEmailUsers moved_team;
  moved_team.AddUser(kAlice);
  moved_team.AddUser(kBob);
  SimulatedUser moved;
  moved.type = EntityType::E2E_GROUP;
  moved.chain_tail = 1;
  moved.delegates = {kAlice, kBob};
  moved_team.AddUser(kTeam, moved);
  ASSERT_NE(moved_team.Public(kTeam).get_fingerprint(), users_.Public(kTeam).get_fingerprint());
  user_.key_finder()->SetEntities(NormalizedJxmailAddress(kTeam), moved_team.Entities(kTeam));
  user_.context.gctx.GetDBConn()->Exec(
      "UPDATE group_contact_records SET ctime='9999-12-31 23:59:59';");
  EXPECT_THAT(createManifestTo("team-unreadable", kTeam),
              ElementsAre("FingerprintChanged", "OnManifestCreated"));
  EXPECT_EQ(user_.app.log().Last("OnManifestCreated")->error->get_error_code(), 12101)
      << "a manifest was sealed to the team's changed keys";
  user_.app.log().Clear();
  user_.jxmail().EncryptLabel("team-label", kTeam, "Inbox");
  EXPECT_TRUE(user_.AnswerTo("OnLabelEncrypted", "team-label").error.has_value())
      << "a label was sealed to the team's changed keys";
  user_.jxmail().HasIdentityByEmail("team-identity", kTeam);
  RecordedCall const shown = user_.AnswerTo("OnHasIdentityByEmail", "team-identity");
  ASSERT_FALSE(shown.error.has_value()) << shown.error->printf();
  EXPECT_EQ(shown.As<EmailIdentityResponse>().sigchain_fingerprints.at(kTeam).verification,
            FingerprintVerificationStatus::UNVERIFIED);

  user_.context.gctx.GetDBConn()->Exec("ALTER TABLE group_contact_records RENAME TO gone;");
  EXPECT_THAT(createManifestTo("team-gone", kTeam), ElementsAre("OnManifestCreated"));
  EXPECT_TRUE(user_.app.log().Last("OnManifestCreated")->error.has_value())
      << "a manifest was sealed to the team's changed keys";
  user_.jxmail().HasIdentityByEmail("team-gone-identity", kTeam);
  EXPECT_TRUE(user_.AnswerTo("OnHasIdentityByEmail", "team-gone-identity").error.has_value())
      << "an identity was told with its record unread";
  user_.context.gctx.GetDBConn()->Exec("ALTER TABLE gone RENAME TO group_contact_records;");
}

// Red team: the acknowledgment is for the address however the host spells
// it, and refusals stay under ExternalDisallowed whatever the spelling of
// the recipient; ExternalIgnore leaves the acknowledged outsider out.
TEST_F(JxmailVerifyFingerprintTest, AnAcknowledgmentHoldsForEverySpellingOfTheAddress) {
  NormalizedJxmailAddress const address(kBob);
  ASSERT_FALSE(verify("verify", kBob, users_.Public(kBob).get_fingerprint()).error.has_value());
  user_.key_finder()->SetError(address, std::make_exception_ptr(InternalEntityDoesNotExist(kBob)));
  ASSERT_FALSE(verify("ack", " Bob+lists@EXAMPLE.com", "").error.has_value());
  KeyResolutionOptions plaintext;
  plaintext.method = KeyResolutionMethod::ExternalPlaintext;
  KeyResolutionOptions ignore;
  ignore.method = KeyResolutionMethod::ExternalIgnore;
  for (char const* spelling : {"bob@example.com", "BOB@Example.com", "bob+x@example.com"}) {
    SCOPED_TRACE(spelling);
    EXPECT_THAT(createManifestTo(std::string("plain-") + spelling, spelling, plaintext),
                ElementsAre("OnManifestCreated"));
    EXPECT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value());
    EXPECT_THAT(createManifestTo(std::string("ignore-") + spelling, spelling, ignore),
                ElementsAre("OnManifestCreated"));
    EXPECT_FALSE(user_.app.log().Last("OnManifestCreated")->error.has_value());
    EXPECT_THAT(createManifestTo(std::string("disallowed-") + spelling, spelling),
                ElementsAre("OnManifestCreated"));
    ASSERT_TRUE(user_.app.log().Last("OnManifestCreated")->error.has_value());
    EXPECT_EQ(user_.app.log().Last("OnManifestCreated")->error->get_error_code(), 10004);
  }
}

TEST_F(JxmailVerifyFingerprintTest, VerifyingDoesNotAskForTheManifestVersion) {
  user_.context.gctx.SetManifestVersionObsolescence(ManifestVersionObsolescence::OBSOLETE);
  RecordedCall const answer = verify("v5", kBob, users_.Public(kBob).get_fingerprint());
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
}

TEST(JxmailVerifyFingerprintBeforeSignInTest, CallsBeforeReadinessAreNeverAnswered) {
  EmailTestUser::Options options;
  options.ready = false;
  EmailTestUser user(options);
  user.jxmail().VerifyFingerprint("created", kBob, "fp");
  user.Init();
  user.jxmail().VerifyFingerprint("inited", kBob, "fp");
  ASSERT_TRUE(user.SignIn());
  user.jxmail().VerifyFingerprint("ready", kBob, "fp");
  ASSERT_TRUE(user.PumpUntilCallbacks("OnFingerprintVerified", 1));
  user.Pump();
  std::vector<std::string> answered;
  for (RecordedCall const& call : user.app.log().Calls("OnFingerprintVerified")) {
    answered.push_back(call.ids[0]);
  }
  EXPECT_THAT(answered, ElementsAre("ready"));
}

}  // namespace
}  // namespace jexobase::jxmail
