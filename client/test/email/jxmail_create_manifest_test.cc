/*
 * Exercises CreateManifest through the test user's jxmail object and judges the answers and log
 * lines its recorded host receives. The usual path encrypts pieces with that object, starts a call
 * under a chosen call id, pumps until OnManifestCreated arrives for that id and parses the
 * manifest bytes it carries. Key lookups are served by simulated users installed into the user's
 * key finder, so a test steers the outcome through those users, the resolution options or the
 * obsolescence setting. Other tests look at freed memory, at secrets in the logs, and at calls
 * made before sign-in or still queued at release.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/manifest_version_obsolescence.h"
#include "contacts/sql_contact_storage.h"
#include "core/hex.h"
#include "email/jxmail.h"
#include "email_crypto/manifest.pb.h"
#include "support/email_test_user.h"
#include "support/freed_memory_watch.h"
#include "support/logged_secrets.h"
#include "support/recording_app_common.h"
#include "support/simulated_email_users.h"
#include "util/crypto_utils.h"

namespace jexobase::jxmail {
namespace {

using ::testing::ElementsAre;
using testing::EmailTestUser;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::RecordedCall;
using testing::SimulatedUser;
using ::testing::UnorderedElementsAre;
using Transport = email_crypto::ManifestCiphertextTransport;

std::string const kAlice = "alice@example.com";  // the test user's own address
std::string const kBob = "bob@example.com";
std::string const kCarol = "carol@example.com";
std::string const kDave = "dave@example.com";
// A group whose one member is alice, so that she can send under an address that is not her own.
std::string const kTeam = "team@example.com";
// Not among the simulated users; the test that mails it picks a resolution method for outside
// addresses.
std::string const kOutsider = "outsider@elsewhere.org";

// The parts of a manifest that do not change from one creation to the
// next (keys, boxes, commitments and signatures are fresh each time).
std::string stableParts(Transport const& transport) {
  std::string out = "v" + std::to_string(transport.manifest_version()) +
                    " signer=" + transport.signer_email_address().email() +
                    " kid=" + transport.signer_kid().SerializeAsString() +
                    " sender=" + transport.sender_email_address().email() +
                    " expiry=" + std::to_string(transport.password_expiration_seconds()) +
                    " boxes:";
  // Boxes are listed in transport order, so two manifests compare equal only if their boxes also
  // come in the same order. The sealed box itself is fresh each time, so just its presence is
  // printed, as 1 or 0.
  for (auto const& box : transport.recipient_boxes().boxes()) {
    out += " " + box.recipient_email_address().email() + "/" +
           box.recipient_encryption_kid().SerializeAsString() + "/" +
           std::to_string(box.has_sealed_key_box());
  }
  return out;
}

class JxmailCreateManifestTest : public ::testing::Test {
 protected:
  JxmailCreateManifestTest() {
    // Users and group are registered before InstallInto hands them to the key finder; the
    // fingerprint test, which replaces carol later, has to install again.
    for (auto const& address : {kAlice, kBob, kCarol, kDave}) users_.AddUser(address);
    users_.AddGroup(kTeam, {kAlice});
    users_.InstallInto(*user_.key_finder());
  }

  // Two pieces encrypted by the object itself.
  std::vector<ManifestEntry> pieces() {
    std::vector<ManifestEntry> entries;
    for (char const* text : {"body part", "attachment"}) {
      auto const encrypted = user_.jxmail().EncryptPiece(text);
      EXPECT_TRUE(encrypted.is_result());
      // The first half of the result is the manifest entry with its piece key; the rest is
      // dropped, since creating a manifest takes entries and no ciphertext.
      entries.push_back(encrypted.get_result().first);
    }
    return entries;
  }

  // Pumps until the call's answer arrives and returns it.
  RecordedCall answerTo(std::string const& call_id) {
    return user_.AnswerTo("OnManifestCreated", call_id);
  }

  Transport manifestOf(RecordedCall const& answer) {
    Transport transport;
    // The streamed text is evaluated only when the expectation fails, which is exactly when there
    // is an error to dereference. After a failure the caller gets an empty Transport and runs on.
    EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
    if (!answer.error) {
      EXPECT_TRUE(transport.ParseFromString(answer.As<std::string>()));
    }
    return transport;
  }

  // Every line the host and the context's logger received.
  std::string allLogs() const {
    // The logger and the host are separate sinks, so a search for leaked secrets has to cover
    // both.
    std::string logs = testing::JoinedLines({&user_.context.logger});
    for (auto const& line : user_.app.Logs()) logs += line.line + "\n";
    return logs;
  }

  EmailTestUser user_;
  testing::SimulatedEmailUsers users_;
  // The random tail, 16 bytes written as 32 hex digits, makes the header unique to the test, so
  // finding it in a log cannot be a coincidence.
  std::string const header_ =
      "Bcc: undisclosed-" + hexEncodeUnchecked(crypto_utils::MakeRandomByteStr(16));
};

TEST_F(JxmailCreateManifestTest, TheOwnAddressSignsWhoeverSends) {
  // Alice sending as herself leaves the sender field out; sending as the team fills it with the
  // team's address, while the signer stays alice in both cases.
  struct Case {
    std::string sender;
    std::string carried_sender;  // field 17: only when it is not the signer
  } const cases[] = {{kAlice, ""}, {kTeam, kTeam}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.sender);
    std::string const id = "send-as-" + c.sender;
    user_.jxmail().CreateManifest(id, c.sender, {kBob, kCarol}, {kDave}, pieces(), header_, {});
    Transport const transport = manifestOf(answerTo(id));
    EXPECT_EQ(transport.signer_email_address().email(), kAlice);
    EXPECT_EQ(transport.sender_email_address().email(), c.carried_sender);
    // An unset message field also reads back as an empty address, so presence is checked apart
    // from the value.
    EXPECT_EQ(transport.has_sender_email_address(), !c.carried_sender.empty());
    std::vector<std::string> boxed;
    for (auto const& box : transport.recipient_boxes().boxes()) {
      boxed.push_back(box.recipient_email_address().email());
    }
    // Visible, hidden and the signer's own box.
    if (c.sender == kAlice) {
      // Exactly four boxes: alice as signer, bob and carol visible, dave hidden. A missing or an
      // extra box fails here, whereas the team case below accepts boxes beyond these four.
      EXPECT_THAT(boxed, UnorderedElementsAre(kAlice, kBob, kCarol, kDave));
    } else {
      EXPECT_THAT(boxed, IsSupersetOf({kAlice, kBob, kCarol, kDave}));
    }
  }
}

TEST_F(JxmailCreateManifestTest, NoPieceKeyIsLeftInFreedMemory) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  // Made, and kept alive, outside the watch.
  std::vector<ManifestEntry> const entries = pieces();
  // Copies of the two piece keys, which are the byte patterns the watch looks for in blocks being
  // freed.
  std::vector<std::vector<uint8_t>> const patterns{entries[0].piece_key, entries[1].piece_key};
  {
    testing_util::FreedMemoryWatch watch(patterns);
    // The entries are passed from a variable that outlives the watch; a temporary would be freed
    // inside it and its own keys could be counted.
    user_.jxmail().CreateManifest("wiped", kAlice, {kBob, kCarol}, {kDave}, entries, header_, {});
    // The count is read only after the answer has arrived, so what the call frees on its way there
    // is included.
    EXPECT_FALSE(answerTo("wiped").error.has_value());
    EXPECT_EQ(watch.Hits(), 0);
  }
}

// A call that fails after the pieces were handed over frees no copy of
// their keys either.
TEST_F(JxmailCreateManifestTest, NoPieceKeyIsLeftInFreedMemoryByAFailedCall) {
  if (!testing_util::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  std::vector<ManifestEntry> const entries = pieces();
  std::vector<std::vector<uint8_t>> const patterns{entries[0].piece_key, entries[1].piece_key};
  KeyResolutionOptions ignore_outsiders;
  ignore_outsiders.method = KeyResolutionMethod::ExternalIgnore;
  struct Case {
    char const* name;
    std::string sender;
    KeyResolutionOptions options;
    bool obsolete;
  };
  // The two calls fail for different reasons, one for its sender and one for the build, so that
  // more than one error path is watched.
  std::vector<Case> const cases = {
      {"a sender with no entity", "Nobody@Elsewhere.org", ignore_outsiders, false},
      {"an obsolete build", kAlice, {}, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in both directions on each pass: the first case must run with OKAY, or it would not be
    // its sender that makes it fail.
    user_.context.gctx.SetManifestVersionObsolescence(
        c.obsolete ? ManifestVersionObsolescence::OBSOLETE : ManifestVersionObsolescence::OKAY);
    testing_util::FreedMemoryWatch watch(patterns);
    user_.jxmail().CreateManifest(c.name, c.sender, {kBob}, {}, entries, header_, c.options);
    // Were the call to succeed, the clean-up of the failing path would go untested, so the error
    // is required too.
    EXPECT_TRUE(answerTo(c.name).error.has_value());
    EXPECT_EQ(watch.Hits(), 0);
  }
}

TEST_F(JxmailCreateManifestTest, TheSixArgumentFormIsTheSevenWithoutBcc) {
  std::vector<ManifestEntry> const entries = pieces();
  KeyResolutionOptions options;
  // Both forms get the same options, as stableParts compares the expiry along with the addresses.
  options.password_expiration_seconds = 3600;
  IJxmail& api = user_.jxmail();
  api.CreateManifest("six", kAlice, {kBob, kCarol}, entries, header_, options);
  api.CreateManifest("seven", kAlice, {kBob, kCarol}, {}, entries, header_, options);
  // Both calls are already under way here; the call id picks the right answer whichever finishes
  // first.
  std::string const six = stableParts(manifestOf(answerTo("six")));
  EXPECT_EQ(six, stableParts(manifestOf(answerTo("seven"))));
  // Two empty transports would also compare equal, so carol's box has to show up in the text.
  EXPECT_THAT(six, HasSubstr(kCarol));
}

TEST_F(JxmailCreateManifestTest, AChangedFingerprintIsReportedFirstAndNoManifestFollows) {
  contacts::SQLContactStorage contacts(&user_.context.gctx);
  // Stores the present chain tails of all three recipients as known contacts; the creation below
  // is then measured against these records.
  for (auto const& address : {kBob, kCarol, kDave}) {
    auto const id = users_.EntityID(address);
    contacts.CreateContactUserRecord(user_.context.ctx, UserID(id.id()), id.cloud_id().id(), 0,
                                     users_.Public(address).get_fp_tails(), false);
  }
  // Taken before carol is replaced, because afterwards the simulated users return her new
  // fingerprint.
  std::string const carol_before = users_.Public(kCarol).get_fingerprint();
  SimulatedUser moved;
  // Only carol's chain tail moves. Bob and dave still match their stored records, which is why
  // exactly one change is expected below.
  moved.chain_tail = 1;
  users_.AddUser(kCarol, moved);
  users_.InstallInto(*user_.key_finder());

  // Drops whatever was recorded during set-up, so the callback list below belongs to this call
  // alone.
  user_.app.log().Clear();
  user_.jxmail().CreateManifest("fp", kAlice, {kBob, kCarol, kDave}, {}, pieces(), header_, {});
  RecordedCall const answer = answerTo("fp");

  std::vector<std::string> callbacks;
  for (auto const& op : user_.app.log().Ops()) {
    // Log lines reach the host as callbacks as well and would break the exact sequence.
    if (op != "OnJexobaseLog") callbacks.push_back(op);
  }
  // Pins both order and number: the notice, then the failed answer, and no further callback.
  EXPECT_THAT(callbacks, ElementsAre("FingerprintChanged", "OnManifestCreated"));
  auto const notice = user_.app.log().Last("FingerprintChanged");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->ids[0], "fp");
  auto const& changes = notice->As<std::vector<FingerprintChange>>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].email, kCarol);
  EXPECT_EQ(changes[0].old_fingerprint, carol_before);
  EXPECT_EQ(changes[0].new_fingerprint, users_.Public(kCarol).get_fingerprint());
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 12101);
  // Unlike the failures in the next test, this message has no "internal error during
  // CreateManifest" prefix.
  EXPECT_EQ(answer.error->get_error_msg(), "user fingerprint(s) changed");
}

TEST_F(JxmailCreateManifestTest, FailuresAnswerWithTheirCodeUnderTheOperationName) {
  std::vector<ManifestEntry> const entries = pieces();
  // Outside addresses are ignored here, so only the missing entity is left.
  KeyResolutionOptions ignore_outsiders;
  ignore_outsiders.method = KeyResolutionMethod::ExternalIgnore;
  user_.jxmail().CreateManifest("unknown", "Nobody@Elsewhere.org", {kBob}, {}, entries, header_,
                                ignore_outsiders);
  RecordedCall const unknown = answerTo("unknown");
  ASSERT_TRUE(unknown.error.has_value());
  EXPECT_EQ(unknown.error->get_error_code(), 10001);
  EXPECT_EQ(unknown.error->get_error_msg(),
            "internal error during CreateManifest: no internal entity exists for: "
            "nobody@elsewhere.org");

  // Switched on only now, since the first call had to fail for its sender. Alice is a known
  // sender, so the build is the one thing left to refuse.
  user_.context.gctx.SetManifestVersionObsolescence(ManifestVersionObsolescence::OBSOLETE);
  user_.jxmail().CreateManifest("obsolete", kAlice, {kBob}, {}, entries, header_, {});
  RecordedCall const obsolete = answerTo("obsolete");
  ASSERT_TRUE(obsolete.error.has_value());
  EXPECT_EQ(obsolete.error->get_error_code(), 16);
  EXPECT_EQ(obsolete.error->get_error_msg(),
            "internal error during CreateManifest: CheckMinManifestVersion: Version too old for "
            "account. Update Jexo.");
}

TEST_F(JxmailCreateManifestTest, TheTraceNamesAddressesAndSizesOnly) {
  KeyResolutionOptions options;
  options.method = KeyResolutionMethod::ExternalIgnore;
  options.force_latest = true;
  options.password_expiration_seconds = 60;
  user_.jxmail().CreateManifest("t1", kTeam, {kBob, kCarol}, {kDave}, pieces(), header_, options);
  // The answer is not looked at; pumping until it arrives brings the trace lines to the host
  // first.
  answerTo("t1");

  std::vector<std::string> const lines = user_.HostLines("CreateManifest");
  ASSERT_FALSE(lines.empty());
  // Recipients, hidden ones included, are named, but the header appears as a size only: 17 fixed
  // characters plus 32 hex digits give 49.
  EXPECT_EQ(lines[0],
            "D + call_id: t1; sender_email: team@example.com; signer_email: alice@example.com; "
            "visible_recipients: [bob@example.com,carol@example.com]; bcc_recipients: "
            "[dave@example.com]; bcc_header.size(): " +
                std::to_string(header_.size()) +
                " pieces.size(): 2; res_opts: method: ExternalIgnore; force_latest: true; "
                "password_expiration_seconds: 60s");
}

TEST_F(JxmailCreateManifestTest, NoSecretOfTheMessageIsLogged) {
  std::vector<ManifestEntry> const entries = pieces();
  KeyResolutionOptions options;
  // Bob's outside companion is reached by password, which makes the manifest carry the secrets
  // this test searches for.
  options.method = KeyResolutionMethod::ExternalPasswordEncrypted;
  options.password_expiration_seconds = 3600;
  user_.jxmail().CreateManifest("s1", kAlice, {kBob, kOutsider}, {kDave}, entries, header_,
                                options);
  RecordedCall const answer = answerTo("s1");
  Transport const transport = manifestOf(answer);
  // Without these fields the search below would have little to look for and could pass for
  // nothing.
  ASSERT_TRUE(transport.has_secrets());
  ASSERT_FALSE(transport.bcc_commitment_key().empty());

  std::string const logs = allLogs();
  // The answer's own line shows the manifest by length and digest.
  std::string const manifest = answer.As<std::string>();
  // Finding this line also proves that the collected text covers the call, so an empty log cannot
  // pass.
  EXPECT_THAT(logs, HasSubstr("OnManifestCreatedTask call_id: s1; is_result: true result: len=" +
                              std::to_string(manifest.size()) +
                              " sha256=" + hexEncodeUnchecked(crypto_utils::SHA256Str(manifest))));
  // Field 11's seeds; the addresses beside them are in the trace anyway.
  ASSERT_GT(transport.secrets().entries_size(), 0);
  std::vector<std::string> secrets = {transport.bcc_commitment_key(), header_};
  // The single key is optional in the secrets message; an empty string would be no usable search
  // pattern.
  if (transport.secrets().has_key()) secrets.push_back(transport.secrets().key());
  for (auto const& entry : transport.secrets().entries()) secrets.push_back(entry.key());
  for (auto const& entry : entries) {
    secrets.emplace_back(entry.piece_key.begin(), entry.piece_key.end());
  }
  for (auto const& secret : secrets) testing::ExpectNotLogged(logs, secret);
}

TEST(JxmailCreateManifestNotReadyTest, ACallBeforeSignInIsIgnored) {
  // Two states short of sign-in: an object merely created, and one after Init.
  for (bool inited : {false, true}) {
    SCOPED_TRACE(inited ? "inited only" : "created");
    EmailTestUser::Options options;
    options.ready = false;
    EmailTestUser user(options);
    if (inited) user.Init();
    user.jxmail().CreateManifest("early", kAlice, {kBob}, {}, {}, "", {});
    // Uninit runs whatever reached the pool and flushes the queue: a queued
    // answer would show as a skipped task.
    user.jxmail().Uninit();
    // Pumped after Uninit, so that any callback still waiting would be recorded before the counts
    // are read.
    user.Pump();
    EXPECT_EQ(user.app.log().Count("OnManifestCreated"), 0u);
    for (auto const& line : user.app.Logs()) {
      EXPECT_THAT(line.line, ::testing::Not(HasSubstr("OnManifestCreatedTask")));
    }
  }
}

// Run under ThreadSanitizer too: the calls' bodies race the release.
class JxmailCreateManifestReleaseTest : public JxmailCreateManifestTest {};

// The subclass adds nothing but a suite name of its own, by which these tests can be selected.
TEST_F(JxmailCreateManifestReleaseTest, ASharedObjectReleasedWithCallsQueuedEndsCleanly) {
  std::vector<ManifestEntry> const entries = pieces();
  constexpr int kCalls = 24;
  // Nothing is pumped in this loop, so answers can pile up behind the running calls until the
  // object is dropped.
  for (int i = 0; i < kCalls; ++i) {
    user_.jxmail().CreateManifest("queued-" + std::to_string(i), kAlice, {kBob, kCarol}, {kDave},
                                  entries, header_, {});
  }
  // As the last shared owner does: no Uninit first.
  user_.DropJxmail();
  user_.Pump();

  // Calls still running at the release may end cancelled; every answer
  // that carries a manifest carries a whole one.
  auto const answers = user_.app.log().Calls("OnManifestCreated");
  // An upper bound only: how many calls finish before the release depends on timing, but none may
  // answer twice over the total of 24.
  EXPECT_LE(answers.size(), static_cast<std::size_t>(kCalls));
  for (auto const& answer : answers) {
    if (answer.error) continue;
    Transport transport;
    EXPECT_TRUE(transport.ParseFromString(answer.As<std::string>()));
    // One box each for alice, bob, carol and dave, the same four as for any mail alice sends to
    // them under her own address.
    EXPECT_EQ(transport.recipient_boxes().boxes_size(), 4);
  }
}

}  // namespace
}  // namespace jexobase::jxmail
