/*
 * Opens decrypter sessions on bob's jxmail object, through the older call and its V2 form, and
 * checks what the resulting ids answer. A test builds a manifest, opens it, pumps until the answer
 * brings an id or an error, and passes the id to the synchronous queries. The fake key finder is
 * both script and witness: tests plant errors or entities in it and then read its log of lookups.
 * Sessions and the id counter belong to the object and outlast Uninit, so later tests cycle it
 * down and up to see which sessions remain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/on_open_decrypter_session_v2_error.h"
#include "core/enum_names.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/hex.h"
#include "core/raradiver_error_code.h"
#include "email/decrypter_session_fixture.h"
#include "keymaterial/email/email_names.h"
#include "support/fake_email_key_finder.h"
#include "support/logged_secrets.h"
#include "support/thread_count.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/key_find_options.h"

namespace jexobase::jxmail::session_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeEmailKeyFinder;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedCall;

// What a query answers while the object is not signed in, both before the first sign-in and after
// an Uninit.
constexpr char kUninitialized[] =
    "library uninitialized: Init and InitUserPersistentAuth have not been called";

// The query's own name is part of the text: for "Size" and 99 it reads "internal error during
// Size: getDecrypter: Invalid DecrypterSessionID: 99".
std::string invalidSession(std::string const& query, std::uint64_t id) {
  return "internal error during " + query +
         ": getDecrypter: Invalid DecrypterSessionID: " + std::to_string(id);
}

// A well-formed manifest without a box for bob: it parses, but the opening finds nothing he can
// decrypt.
ManifestOptions notForBob() {
  ManifestOptions options;
  options.recipients = {kAlice, kCarol};
  return options;
}

// Mail without a signature, for which an opening needs no lookup of sender or signer.
ManifestOptions unsignedMail() {
  ManifestOptions options;
  options.is_signed = false;
  return options;
}

// The addresses of the key finder's lookups of one kind, in order.
std::vector<std::string> lookups(FakeEmailKeyFinder const& finder, std::string const& op) {
  // The finder's log keeps growing during a test, so a caller interested in one opening must cut
  // off the earlier entries itself.
  std::vector<std::string> addresses;
  for (RecordedCall const& call : finder.Log().Calls(op)) addresses.push_back(call.ids[0]);
  return addresses;
}

// Every query of a session, reduced to its error (none on success).
struct Query {
  // Has to be the operation name the library puts into its errors, as invalidSession builds the
  // expected text from it.
  std::string name;
  std::function<std::optional<ErrorDesc>(Jxmail&, std::uint64_t)> run;
};

// Drops the value and keeps the error, so queries with different result types fit the one
// signature of Query::run.
template <typename T>
std::optional<ErrorDesc> errorOf(ErrorOrResult<T> const& result) {
  if (result.is_result()) return std::nullopt;
  return result.get_error();
}

// The hash and ciphertext used are those of piece 0, so on an open session each query succeeds.
// The lambdas copy the pieces and therefore do not depend on the argument's lifetime.
std::vector<Query> allQueries(std::vector<TestPiece> const& pieces) {
  return {
      {"Size", [](Jxmail& j, std::uint64_t id) { return errorOf(j.Size(id)); }},
      {"VerificationStatus",
       [](Jxmail& j, std::uint64_t id) { return errorOf(j.VerificationStatus(id)); }},
      {"GetManifestEntries",
       [](Jxmail& j, std::uint64_t id) { return errorOf(j.GetManifestEntries(id)); }},
      {"DecryptAndVerifyByIndex",
       [pieces](Jxmail& j, std::uint64_t id) {
         return errorOf(j.DecryptAndVerifyByIndex(id, 0, pieces[0].ciphertext));
       }},
      {"DecryptAndVerifyByHash",
       [pieces](Jxmail& j, std::uint64_t id) {
         return errorOf(
             j.DecryptAndVerifyByHash(id, pieces[0].entry.ciphertext_hash, pieces[0].ciphertext));
       }},
  };
}

class JxmailDecrypterSessionsTest : public DecrypterSessionFixture {
 protected:
  Jxmail& jxmail() { return bob_.jxmail(); }
  FakeEmailKeyFinder& finder() { return *bob_.key_finder(); }
  std::size_t identityNotices() const {
    // This is the host of the context, not bob_.app, where the answers to the openings are
    // recorded.
    return bob_.context.app.log().Count("OnIdentityOrDeviceChanged");
  }
};

TEST_F(JxmailDecrypterSessionsTest, AnOpenedSessionAnswersEveryQuery) {
  // Both forms must lead to equally capable sessions, so the whole set of queries runs for each.
  for (Form form : {Form::kOlder, Form::kV2}) {
    SCOPED_TRACE(FormName(form));
    const std::uint64_t id = OpenSession(form);
    // Ids count from 1, so 0 cannot name a session.
    ASSERT_NE(id, 0u);

    const auto size = jxmail().Size(id);
    ASSERT_TRUE(size.is_result()) << size.get_error().printf();
    EXPECT_EQ(size.get_result(), pieces_.size());
    const auto entries = jxmail().GetManifestEntries(id);
    ASSERT_TRUE(entries.is_result()) << entries.get_error().printf();
    ASSERT_EQ(entries.get_result().size(), pieces_.size());
    // Entries keep the order in which the pieces were put into the manifest; index i therefore
    // names the same piece in the list, in the query by index and in the fixture.
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      EXPECT_EQ(entries.get_result()[i].piece_key, pieces_[i].entry.piece_key);
      EXPECT_EQ(entries.get_result()[i].ciphertext_hash, pieces_[i].entry.ciphertext_hash);
      const auto by_index =
          jxmail().DecryptAndVerifyByIndex(id, static_cast<int>(i), pieces_[i].ciphertext);
      ASSERT_TRUE(by_index.is_result()) << by_index.get_error().printf();
      EXPECT_EQ(by_index.get_result(), pieces_[i].plaintext);
      const auto by_hash = jxmail().DecryptAndVerifyByHash(id, pieces_[i].entry.ciphertext_hash,
                                                           pieces_[i].ciphertext);
      ASSERT_TRUE(by_hash.is_result()) << by_hash.get_error().printf();
      EXPECT_EQ(by_hash.get_result(), pieces_[i].plaintext);
    }
    const auto verdict = jxmail().VerificationStatus(id);
    ASSERT_TRUE(verdict.is_result()) << verdict.get_error().printf();
    EXPECT_EQ(verdict.get_result().status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(verdict.get_result().code, EmailVerificationCode::SIGNED);
  }
}

TEST_F(JxmailDecrypterSessionsTest, OnlySuccessfulOpeningsTakeAnId) {
  // The two forms share one counter. The first opening takes 1, the two failures take nothing, and
  // the next success gets 2 rather than 4.
  EXPECT_EQ(OpenSession(Form::kOlder), 1u);
  // These bytes do not parse as a transport at all, while the next manifest parses and fails
  // later, for want of a box; neither stage may use up an id.
  EXPECT_TRUE(Open(Form::kV2, "\xff\xff\xff").error.has_value());
  EXPECT_TRUE(Open(Form::kOlder, Manifest(notForBob())).error.has_value());
  EXPECT_EQ(OpenSession(Form::kV2), 2u);
}

TEST_F(JxmailDecrypterSessionsTest, AClosedSessionAnswersNoMore) {
  const std::uint64_t closed = OpenSession();
  const std::uint64_t open = OpenSession();
  jxmail().CloseDecrypterSession(closed);
  // Each query runs against a closed id, an unknown one and an open one, so closing is shown to
  // hit its own session and no other.
  for (Query const& query : allQueries(pieces_)) {
    SCOPED_TRACE(query.name);
    const std::optional<ErrorDesc> error = query.run(jxmail(), closed);
    // Asserted, because the next lines dereference the error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->get_error_code(), 1);
    EXPECT_EQ(error->get_error_msg(), invalidSession(query.name, closed));
    // An id never handed out fails alike; the other session is untouched.
    EXPECT_EQ(query.run(jxmail(), 99)->get_error_msg(), invalidSession(query.name, 99));
    EXPECT_FALSE(query.run(jxmail(), open).has_value());
  }
  // Closing again, or an unknown id, is ignored.
  jxmail().CloseDecrypterSession(closed);
  jxmail().CloseDecrypterSession(99);
  // The repeated and the unknown close must not have taken the open session with them.
  EXPECT_TRUE(jxmail().Size(open).is_result());
}

TEST_F(JxmailDecrypterSessionsTest, DecrypterFailuresComeBackUnderTheQuerysName) {
  const std::uint64_t id = OpenSession();
  std::array<std::uint8_t, 32> unknown_hash{};
  // A hash of 32 equal bytes, expected to match no piece in the manifest.
  unknown_hash.fill(0x5a);
  struct Case {
    std::string label;
    // The calls run while the list below is being built, all on the one session, and their results
    // are judged afterwards.
    ErrorOrResult<std::string> result;
    std::string message;
  };
  // The literal 2 relies on the fixture having two pieces, indexes 0 and 1; with a third piece
  // that call would report a hash mismatch instead. In the last case the inner name is
  // DecryptAndVerifyByIndex although the query was by hash: once the hash is found, the work goes
  // through the path by index, which compares the ciphertext's hash.
  const std::vector<Case> cases = {
      {"index -1", jxmail().DecryptAndVerifyByIndex(id, -1, pieces_[0].ciphertext),
       "internal error during DecryptAndVerifyByIndex: DecryptAndVerifyByIndex: "
       "Piece index out of range in manifest"},
      {"index Size()", jxmail().DecryptAndVerifyByIndex(id, 2, pieces_[0].ciphertext),
       "internal error during DecryptAndVerifyByIndex: DecryptAndVerifyByIndex: "
       "Piece index out of range in manifest"},
      {"another piece's ciphertext", jxmail().DecryptAndVerifyByIndex(id, 0, pieces_[1].ciphertext),
       "internal error during DecryptAndVerifyByIndex: DecryptAndVerifyByIndex: "
       "Piece hash from manifest doesn't match ciphertext"},
      {"unknown hash", jxmail().DecryptAndVerifyByHash(id, unknown_hash, pieces_[0].ciphertext),
       "internal error during DecryptAndVerifyByHash: DecryptAndVerifyByHash: "
       "Piece with specified hash not found"},
      {"hash of another piece",
       jxmail().DecryptAndVerifyByHash(id, pieces_[0].entry.ciphertext_hash, pieces_[1].ciphertext),
       "internal error during DecryptAndVerifyByHash: DecryptAndVerifyByIndex: "
       "Piece hash from manifest doesn't match ciphertext"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.result.is_result());
    EXPECT_EQ(c.result.get_error().get_error_code(), 1);
    EXPECT_EQ(c.result.get_error().get_error_msg(), c.message);
  }
  // A failed query leaves the session usable.
  const auto plaintext = jxmail().DecryptAndVerifyByIndex(id, 1, pieces_[1].ciphertext);
  ASSERT_TRUE(plaintext.is_result());
  EXPECT_EQ(plaintext.get_result(), pieces_[1].plaintext);
}

TEST_F(JxmailDecrypterSessionsTest, VerificationStatusLogsItsAnswerOrItsError) {
  const std::uint64_t id = OpenSession();
  const auto verdict = jxmail().VerificationStatus(id);
  ASSERT_TRUE(verdict.is_result());
  // No session 42 was opened, so this call takes the error branch of the trace.
  EXPECT_FALSE(jxmail().VerificationStatus(42).is_result());
  // Log lines reach the host through the Manager queue.
  bob_.Pump();
  // Three lines per call: entry, outcome, exit. The logged error is the bare one with its code in
  // front, "1: getDecrypter: ...", without the "internal error during" wrapper the caller
  // receives.
  EXPECT_THAT(
      bob_.HostLines("VerificationStatus"),
      ElementsAre(
          "D + ",
          "I sessionId: " + std::to_string(id) + "; result: " + to_string(verdict.get_result()),
          "D - ", "D + ", "I sessionId: 42; err: 1: getDecrypter: Invalid DecrypterSessionID: 42",
          "D - "));
}

TEST_F(JxmailDecrypterSessionsTest, OpeningFailuresCarryTheirFormsOperationName) {
  struct Case {
    std::string label;
    std::string manifest;
    int code;
    std::string message;  // after "internal error during <operation>: "
  };
  // One failure before anything can be read and one after parsing, so the prefix is checked at two
  // stages.
  const std::vector<Case> cases = {
      {"not a transport", "\xff\xff\xff", 6001,
       "parsing message error: email_crypto.ManifestCiphertextTransport"},
      {"no box for bob", Manifest(notForBob()), 50006,
       "openDecrypterSessionInternal: no matching box to decrypt manifest for " +
           users_.WithSecrets(kBob).printf()},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    const RecordedCall older = Open(Form::kOlder, c.manifest);
    ASSERT_TRUE(older.error.has_value());
    EXPECT_EQ(older.error->get_error_code(), c.code);
    // The two forms differ in the operation name alone: "OpenDecrypterSession" here,
    // "Jxmail::OpenDecrypterSession" for V2. Code and remaining text are the same.
    EXPECT_EQ(older.error->get_error_msg(),
              "internal error during OpenDecrypterSession: " + c.message);

    const RecordedCall v2 = Open(Form::kV2, c.manifest);
    ASSERT_TRUE(v2.error.has_value());
    EXPECT_EQ(v2.error->get_error_code(), c.code);
    EXPECT_EQ(v2.error->get_error_msg(),
              "internal error during Jxmail::OpenDecrypterSession: " + c.message);
    // V2 errors have room for approving devices, which stays empty when the failure has nothing to
    // do with approval.
    EXPECT_THAT(v2.As<OnOpenDecrypterSessionV2Error>().approvers, IsEmpty());
  }
  EXPECT_EQ(bob_.app.log().Count("NeedDeviceApproval"), 0u);
}

TEST_F(JxmailDecrypterSessionsTest, ADeviceAwaitingApprovalHearsWhoCanApprove) {
  BasicUserDeviceInfo phone;
  phone.device_id = JBDeviceID("bob-phone");
  phone.name = "Bob's phone";
  // Stays in force for both openings below, unlike SetErrorOnce.
  finder().SetError(NormalizedJxmailAddress(kBob), testing::KeyAccessFailure(50001, {phone}));

  const RecordedCall older = Open(Form::kOlder, Manifest());
  ASSERT_TRUE(older.error.has_value());
  EXPECT_EQ(older.error->get_error_code(), 50001);
  // The notice came first, for the same call, with the same devices.
  std::vector<std::string> ops = bob_.app.log().Ops();
  // Keeps just the notice and the answer, so that log lines in between do not disturb the order
  // check.
  ops.erase(std::remove_if(
                ops.begin(), ops.end(),
                [](std::string const& op) { return op != "NeedDeviceApproval" && op != kOnOpen; }),
            ops.end());
  EXPECT_THAT(ops, ElementsAre("NeedDeviceApproval", kOnOpen));
  const RecordedCall notice = *bob_.app.log().Last("NeedDeviceApproval");
  // The notice carries the call id of the opening, by which a host can match the two.
  EXPECT_EQ(notice.ids[0], older.ids[0]);
  const auto& notified = notice.As<NeedDeviceApprovalResponse>().approvers;
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].device_id, phone.device_id);

  const RecordedCall v2 = Open(Form::kV2, Manifest());
  ASSERT_TRUE(v2.error.has_value());
  EXPECT_EQ(v2.error->get_error_code(), 50001);
  // V2 delivers the devices inside its error, where the older form sends a separate callback.
  const auto& approvers = v2.As<OnOpenDecrypterSessionV2Error>().approvers;
  ASSERT_EQ(approvers.size(), 1u);
  EXPECT_EQ(approvers[0].device_id, phone.device_id);
  EXPECT_EQ(approvers[0].name, phone.name);
  // Still the single notice from the older opening: V2 must not send one in addition.
  EXPECT_EQ(bob_.app.log().Count("NeedDeviceApproval"), 1u);
  // 50001 is not one of the codes retried with the own address.
  EXPECT_THAT(lookups(finder(), FakeEmailKeyFinder::kGetEntityWithSecrets),
              ElementsAre(kBob, kBob));
}

TEST_F(JxmailDecrypterSessionsTest, AnUnreadableRecipientAddressFallsBackToTheOwnOnly) {
  const std::string alias = "bob.alias@example.com";
  struct Case {
    int code;
    bool retried;
  };
  // 50003 and 50004 make the opening try again with the user's own address, 50005 does not.
  for (Case const c : {Case{50003, true}, Case{50004, true}, Case{50005, false}}) {
    for (Form form : {Form::kOlder, Form::kV2}) {
      SCOPED_TRACE(std::to_string(c.code) + " " + FormName(form));
      finder().SetError(NormalizedJxmailAddress(alias), testing::KeyAccessFailure(c.code));
      // The log accumulates over the passes. Four retried passes add three lookups each, so the
      // fifth starts at 12 and the sixth at 13; the erase below removes that many and leaves the
      // lookups of this opening.
      const std::size_t lookups_before =
          lookups(finder(), FakeEmailKeyFinder::kGetEntityWithSecrets).size();
      const std::size_t notices_before = identityNotices();

      const RecordedCall answer = Open(form, Manifest(), alias);
      std::vector<std::string> asked = lookups(finder(), FakeEmailKeyFinder::kGetEntityWithSecrets);
      asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(lookups_before));
      if (c.retried) {
        EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
        // The alias, the own address, then the own address for the box's seed.
        EXPECT_THAT(asked, ElementsAre(alias, kBob, kBob));
        EXPECT_EQ(identityNotices(), notices_before);
      } else {
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->get_error_code(), c.code);
        EXPECT_THAT(asked, ElementsAre(alias));
        // The inbox needs a review: the service's host is told.
        EXPECT_EQ(identityNotices(), notices_before + 1);
      }
    }
  }
}

TEST_F(JxmailDecrypterSessionsTest, ASenderChainTheKeyServerWithholdsStillOpens) {
  // The error is used up by one lookup. Alice is asked for twice, first as sender and then as
  // signer, so the sender's lookup fails and the signer's goes through; a lasting error would hit
  // both.
  finder().SetErrorOnce(NormalizedJxmailAddress(kAlice),
                        testing::KeyServerFailure(static_cast<RaradiverErrorCode>(41)));
  const RecordedCall answer = Open(Form::kOlder, Manifest());
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  EXPECT_THAT(bob_.HostLines("openDecrypterSessionInternal"),
              Contains(HasSubstr("D unable to loader sender_resolution ")));

  // Any other refusal ends the opening.
  finder().SetErrorOnce(NormalizedJxmailAddress(kAlice),
                        testing::KeyServerFailure(RARADIVER_ERROR_CODE_USER_HAS_NO_SIGCHAIN));
  EXPECT_TRUE(Open(Form::kOlder, Manifest()).error.has_value());
}

// The key server maps carol's address to alice: mail "From: carol" that
// alice signed is refused instead of verifying with alice as carol's
// delegate.
TEST_F(JxmailDecrypterSessionsTest, ASenderEntityOfAnotherAddressIsNotTheSender) {
  // One manifest serves both openings, so the claimed sender and the finder's mapping are all that
  // changes between them.
  const std::string manifest = Manifest();
  const RecordedCall genuine = Open(Form::kOlder, manifest, kBob, kAlice);
  // Establishes that the manifest opens and verifies, so the later refusal cannot come from a bad
  // manifest.
  ASSERT_FALSE(genuine.error.has_value()) << genuine.error->printf();
  const auto verdict = jxmail().VerificationStatus(genuine.As<std::uint64_t>());
  ASSERT_TRUE(verdict.is_result());
  EXPECT_EQ(verdict.get_result().status, EmailVerificationStatus::SUCCESS);

  // A lookup of carol's address now returns alice's entities, and alice is the one who signed.
  finder().SetEntities(NormalizedJxmailAddress(kCarol), users_.Entities(kAlice));
  const RecordedCall forged = Open(Form::kOlder, manifest, kBob, kCarol);
  ASSERT_TRUE(forged.error.has_value());
  EXPECT_THAT(forged.error->get_error_msg(),
              HasSubstr("manifest sender email address does not match provided sender"));
}

TEST_F(JxmailDecrypterSessionsTest, LookupsNameTheBoxsGenerationTokenAndSigningDevice) {
  const std::string manifest = Manifest();
  const RecordedCall answer = Open(Form::kOlder, manifest);
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
  email_crypto::ManifestCiphertextTransport transport;
  ASSERT_TRUE(transport.ParseFromString(manifest));
  std::string token;
  // Reads the access token out of bob's own box, since it is the value the later lookups must pass
  // on.
  for (auto const& box : transport.recipient_boxes().boxes()) {
    if (box.recipient_email_address().email() == kBob) {
      token = box.recipient_sigchain_access_token().SerializeAsString();
    }
  }
  // Were the token empty, comparing it with options that carry none would prove nothing.
  ASSERT_FALSE(token.empty());

  const std::vector<RecordedCall> calls = finder().Log().All();
  // Exactly four lookups for signed mail: two of bob with secrets, then sender and signer. A
  // fifth, or another order, fails.
  ASSERT_EQ(calls.size(), 4u);
  const auto options = [&](std::size_t i) { return calls[i].As<KeyFindOptions>(); };
  EXPECT_EQ(calls[0].op, FakeEmailKeyFinder::kGetEntityWithSecrets);
  // The first lookup of bob names no generation. The second asks for 3, the generation the trace
  // below reports as "need gen 3".
  EXPECT_EQ(options(0).NeedKeyGeneration(), 0u);
  EXPECT_EQ(calls[1].op, FakeEmailKeyFinder::kGetEntityWithSecrets);
  EXPECT_EQ(calls[1].ids[0], kBob);
  EXPECT_EQ(options(1).NeedKeyGeneration(), 3u);
  // The sender, then the signer: both with bob's token, the signer also
  // with the signing device.
  EXPECT_EQ(calls[2].op, FakeEmailKeyFinder::kGetEntity);
  EXPECT_EQ(calls[2].ids[0], kAlice);
  EXPECT_EQ(options(2).RecipientSigchainAccessToken(), token);
  // The sender is looked up without a device, so the default id is expected here.
  EXPECT_EQ(options(2).NeedSigningID(), JBDeviceID());
  EXPECT_EQ(calls[3].op, FakeEmailKeyFinder::kGetEntity);
  EXPECT_EQ(calls[3].ids[0], kAlice);
  EXPECT_EQ(options(3).RecipientSigchainAccessToken(), token);
  EXPECT_EQ(options(3).NeedSigningID(), JBDeviceID(transport.signer_kid().device_id()));
  // Ties the id read from the manifest to alice's device as the simulated users know it.
  EXPECT_EQ(options(3).NeedSigningID(), users_.DeviceID(kAlice));

  EXPECT_THAT(bob_.HostLines("openDecrypterSessionInternal"),
              ElementsAre("D need gen 3", "D manifest is signed by " + kAlice));
}

TEST_F(JxmailDecrypterSessionsTest, UnsignedMailAsksNothingAboutTheSender) {
  const RecordedCall answer = Open(Form::kV2, Manifest(unsignedMail()));
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  // Neither the sender nor the signer is looked up. Bob's box still has to be opened, hence the
  // generation line in the trace.
  EXPECT_THAT(lookups(finder(), FakeEmailKeyFinder::kGetEntity), IsEmpty());
  EXPECT_THAT(bob_.HostLines("openDecrypterSessionInternal"),
              ElementsAre("D need gen 3", "D manifest is not signed"));
}

TEST_F(JxmailDecrypterSessionsTest, SessionsOutliveUninitAndKeepTheirIds) {
  const std::uint64_t first = OpenSession();
  jxmail().Uninit();
  // The session still exists, but the sign-in check comes first, so the error speaks of the
  // library and not of an invalid id.
  const auto while_down = jxmail().Size(first);
  ASSERT_FALSE(while_down.is_result());
  EXPECT_EQ(while_down.get_error().get_error_msg(), kUninitialized);

  // Init alone is not enough: queries answer again only after the sign-in that follows.
  bob_.Init();
  ASSERT_TRUE(bob_.SignIn());
  const auto again = jxmail().Size(first);
  ASSERT_TRUE(again.is_result()) << again.get_error().printf();
  EXPECT_EQ(again.get_result(), pieces_.size());
  // The counter carries on where it stood; starting over would give a new session the id of one
  // the host still holds.
  EXPECT_EQ(OpenSession(Form::kV2), first + 1);
}

// A host that closes a message while the object is down (its window shut
// after an Uninit) is done with the session: the decrypter and its piece
// keys go then, and the id answers no more once the object is up again.
// Over N and 4N such cycles nothing stays behind but the one session the
// host kept open.
TEST_F(JxmailDecrypterSessionsTest, ASessionClosedWhileDownStaysClosed) {
  const std::uint64_t kept = OpenSession();
  std::vector<std::uint64_t> closed;
  constexpr int kN = 3;
  // The list of closed ids is kept across rounds, so after 3 and then 12 cycles the last check
  // covers all 15.
  for (int cycles : {kN, 4 * kN}) {
    for (int i = 0; i < cycles; ++i) {
      closed.push_back(OpenSession(i % 2 == 0 ? Form::kOlder : Form::kV2));
      jxmail().Uninit();
      // Issued between Uninit and Init on purpose: the close has to take effect although the
      // object is down.
      jxmail().CloseDecrypterSession(closed.back());
      bob_.Init();
      ASSERT_TRUE(bob_.SignIn());
    }
    for (std::uint64_t id : closed) {
      SCOPED_TRACE(id);
      const auto size = jxmail().Size(id);
      ASSERT_FALSE(size.is_result()) << "a session the host closed still answers";
      // With the object up again the error must be that of an unknown id, not that of an
      // uninitialized library.
      EXPECT_EQ(size.get_error().get_error_msg(), invalidSession("Size", id));
    }
    const auto still = jxmail().Size(kept);
    ASSERT_TRUE(still.is_result()) << still.get_error().printf();
    EXPECT_EQ(still.get_result(), pieces_.size());
  }
}

// An opening the host asked for just before an Uninit is never answered
// (the take-down drops the answers still waiting), so the host never learns
// its id and can never close it. Such a session must not stay behind with
// its piece keys: over N and 4N cycles no id the host was not told of
// answers, and the threads and open files come back to where they were.
TEST_F(JxmailDecrypterSessionsTest, AnOpeningNeverAnsweredLeavesNoSessionBehind) {
  // The lowest id of the test; the range checked below starts just above it.
  const std::uint64_t kept = OpenSession();
  const std::string manifest = Manifest();
  constexpr int kN = 3;
  int asked = 0;
  std::size_t threads = 0;
  std::size_t files = 0;
  for (int cycles : {kN, 4 * kN}) {
    for (int i = 0; i < cycles; ++i) {
      const std::string call_id = "unanswered-" + std::to_string(++asked);
      if (i % 2 == 0) {
        // Called directly and not through Open, which would pump until the answer arrives.
        jxmail().OpenDecrypterSession(call_id, manifest, kAlice, kBob, kHeader, {});
      } else {
        jxmail().OpenDecrypterSessionV2(call_id, manifest, kAlice, kBob, kHeader, {});
      }
      // Follows the call at once, with no pump in between, so the opening may be anywhere from
      // queued to finished.
      jxmail().Uninit();
      bob_.Init();
      ASSERT_TRUE(bob_.SignIn());
    }
    // A probe whose id bounds the range. If kept is 1 and three dropped openings each took an id,
    // told is 5 and the loop asks 2, 3 and 4; if none took one, told is 2 and the loop is empty.
    const std::uint64_t told = OpenSession();
    for (std::uint64_t id = kept + 1; id < told; ++id) {
      SCOPED_TRACE(id);
      const auto size = jxmail().Size(id);
      EXPECT_FALSE(size.is_result()) << "a session the host was never told of holds its keys";
    }
    // The next round's range includes this id, so leaving the session open would fail that round.
    jxmail().CloseDecrypterSession(told);
    EXPECT_TRUE(jxmail().Size(kept).is_result());
    // The baseline is taken after the first 3 cycles, so anything set up once is already in it;
    // the 12 cycles that follow must add no thread and no file.
    if (cycles == kN) {
      threads = testing::ThreadCount();
      files = testing::OpenDescriptorCount();
    }
  }
  EXPECT_EQ(testing::ThreadCount(), threads);
  EXPECT_EQ(testing::OpenDescriptorCount(), files);
  // Three answers: one for the kept session and one for the probe in each of the two rounds.
  EXPECT_EQ(bob_.app.log().Count(kOnOpen) + bob_.app.log().Count(kOnOpenV2), 3u)
      << "an opening dropped by the take-down was answered after all";
}

TEST_F(JxmailDecrypterSessionsTest, NoLogLineHoldsTheManifestOrItsSecrets) {
  email_crypto::ManifestCiphertextTransport_Secrets secrets;
  // A random key planted in the manifest, so that its appearance in a log could only come from
  // there.
  secrets.set_key(crypto_utils::MakeRandomByteStr(32));
  ManifestOptions options;
  options.secrets = secrets;
  const std::string manifest = Manifest(options);
  const RecordedCall answer = Open(Form::kOlder, manifest);
  ASSERT_FALSE(answer.error.has_value()) << answer.error->printf();
  const std::uint64_t id = answer.As<std::uint64_t>();
  // Run for the lines they log; an empty optional means the query succeeded.
  for (Query const& query : allQueries(pieces_)) EXPECT_FALSE(query.run(jxmail(), id));
  EXPECT_FALSE(Open(Form::kV2, manifest).error.has_value());

  // Log lines wait in the queue, so they are pumped to the host before the text is collected.
  bob_.Pump();
  const std::string logs = AllLogs();
  // The manifest names its addresses in clear; its keys and ciphertexts
  // are what must stay out.
  email_crypto::ManifestCiphertextTransport transport;
  ASSERT_TRUE(transport.ParseFromString(manifest));
  // The search covers what the manifest carries, then the planted key and the header, then each
  // piece's key and plaintext, which the queries above handled.
  testing::ExpectNotLogged(logs, transport.manifest_ciphertext());
  for (auto const& box : transport.recipient_boxes().boxes()) {
    testing::ExpectNotLogged(logs, box.sealed_key_box());
  }
  testing::ExpectNotLogged(logs, secrets.key());
  testing::ExpectNotLogged(logs, kHeader);
  for (TestPiece const& piece : pieces_) {
    testing::ExpectNotLogged(
        logs, std::string(piece.entry.piece_key.begin(), piece.entry.piece_key.end()));
    testing::ExpectNotLogged(logs, piece.plaintext);
  }
  // The trace names the manifest by its length and hash.
  EXPECT_THAT(
      bob_.HostLines("[DEPRECATED]OpenDecrypterSession"),
      Contains("D + call_id: " + answer.ids[0] + "; sender_email: " + kAlice +
               "; this_recipient: " + kBob + "; bcc_header.size(): " +
               std::to_string(kHeader.size()) + "; opts: " + to_string(DecryptOptions()) +
               "; manifest.size(): " + std::to_string(manifest.size()) +
               "; manifest_sha256: " + hexEncodeUnchecked(crypto_utils::SHA256Str(manifest))));
  // V2 traces under the plain name, the older call under the one marked [DEPRECATED].
  EXPECT_THAT(bob_.HostLines("OpenDecrypterSession"), Contains(HasSubstr("; manifest_sha256: ")));
}

// bob as the service hands the object out: not initialised, not signed in.
class JxmailDecrypterSessionsGateTest : public DecrypterSessionFixture {
 protected:
  // The flag leaves bob neither initialized nor signed in, so the test performs both steps itself.
  JxmailDecrypterSessionsGateTest() : DecrypterSessionFixture(false) {}
};

TEST_F(JxmailDecrypterSessionsGateTest, NothingAnswersBeforeSignIn) {
  Jxmail& jxmail = bob_.jxmail();
  // Closing before anything is open must do no harm, even for the id that the first session will
  // get later.
  jxmail.CloseDecrypterSession(1);
  // Init without sign-in must change nothing: both passes expect the same error.
  for (bool inited : {false, true}) {
    SCOPED_TRACE(inited ? "after Init" : "before Init");
    if (inited) bob_.Init();
    for (Query const& query : allQueries(pieces_)) {
      SCOPED_TRACE(query.name);
      const std::optional<ErrorDesc> error = query.run(jxmail, 1);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->get_error_code(), 1);
      EXPECT_EQ(error->get_error_msg(), kUninitialized);
    }
  }
  const std::string manifest = Manifest();
  // Neither early opening returns an error, so whether it was dropped can only be seen from the
  // ids and answer counts below.
  jxmail.OpenDecrypterSession("early", manifest, kAlice, kBob, kHeader, {});
  jxmail.OpenDecrypterSessionV2("early-v2", manifest, kAlice, kBob, kHeader, {});

  // Init has already run in the second pass of the loop, so only the sign-in is left.
  ASSERT_TRUE(bob_.SignIn());
  // The openings below look up bob and alice, so the finder needs the simulated users by now.
  users_.InstallInto(*bob_.key_finder());
  // The first opening after sign-in is the first to take an id, and the
  // early calls never answer.
  EXPECT_EQ(OpenSession(Form::kOlder), 1u);
  EXPECT_EQ(OpenSession(Form::kV2), 2u);
  // One answer per form, both from the openings after sign-in; an answer to an early call would
  // raise the count to 2.
  EXPECT_EQ(bob_.app.log().Count(kOnOpen), 1u);
  EXPECT_EQ(bob_.app.log().Count(kOnOpenV2), 1u);
}

}  // namespace
}  // namespace jexobase::jxmail::session_test
