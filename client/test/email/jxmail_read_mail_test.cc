// A message sent and read end to end through the public calls of two
// signed-in e-mail users: alice encrypts two pieces and creates the
// manifest, bob opens it in decrypter sessions and reads it, and alice opens
// her own copy from her outgoing and her incoming mailbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/email_verification.h"
#include "api/key_resolution_options.h"
#include "core/enum_names.h"
#include "email/jxmail.h"
#include "email/test_piece.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_names.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

using testing::EmailTestUser;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordedCall;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kCarol = "carol@outside.example";  // no keys: reached in plaintext
const std::string kDave = "dave@example.com";        // the hidden recipient
const std::string kHeader = "Bcc: dave@example.com";
const std::string kDomain = "example.com";

// Each test gets a fresh fixture, so the constructor sends a new message every time and session
// numbers start over with a new bob_ and alice_.
class JxmailReadMailTest : public ::testing::Test {
 protected:
  // ASSERT macros can't be used in a constructor. If creation fails, the failure is recorded and
  // manifest_ stays empty, which is why the tests first assert that it isn't.
  JxmailReadMailTest() {
    testing::SimulatedUser user;
    user.adn = kDomain;
    // Carol is left out on purpose: without keys she can only be reached by the external method
    // chosen below.
    for (const auto& address : {kAlice, kBob, kDave}) users_.AddUser(address, user);
    // Both clients get the same simulated users, so sender and reader resolve the same keys for an
    // address.
    users_.InstallInto(*alice_.key_finder());
    users_.InstallInto(*bob_.key_finder());

    for (const char* text : {"the body of the message", "an attachment, a little longer"}) {
      // The order matters: the tests expect manifest entry i to describe pieces_[i].
      pieces_.push_back(EncryptTestPiece(alice_.jxmail(), text));
    }
    KeyResolutionOptions options;
    options.method = KeyResolutionMethod::ExternalPlaintext;
    // Dave is passed as a hidden recipient and is also named in the header. The readers have to
    // hand in this same header when they open the manifest.
    alice_.jxmail().CreateManifest("send", kAlice, {kBob, kCarol}, {kDave}, EntriesOf(pieces_),
                                   kHeader, options);
    EXPECT_TRUE(alice_.PumpUntilCallbacks("OnManifestCreated", 1));
    const auto created = alice_.app.log().Last("OnManifestCreated");
    EXPECT_TRUE(created && !created->error) << (created ? created->error->printf() : "");
    if (created && !created->error) manifest_ = created->As<std::string>();
  }

  // Opens the manifest with the older form and returns the session id.
  std::uint64_t openV1(EmailTestUser& user, const std::string& reader, MailboxType mailbox) {
    // The counter is shared with openV2 and grows before use, so the ids run v1-1, v2-2 and so on,
    // and no answer can be taken for that of an earlier call.
    const std::string id = "v1-" + std::to_string(++calls_);
    user.jxmail().OpenDecrypterSession(id, manifest_, kAlice, reader, kHeader, {mailbox});
    const RecordedCall answer = user.AnswerTo("OnOpenDecrypterSession", id);
    // The streamed text is evaluated only when the check fails, so a missing error is never
    // dereferenced.
    EXPECT_FALSE(answer.error) << answer.error->printf();
    return answer.error ? 0 : answer.As<std::uint64_t>();
  }

  // Returns the recorded answer rather than the session, so that a test can inspect a refusal;
  // sessionOf turns a successful answer into its id.
  RecordedCall openV2(EmailTestUser& user, const std::string& reader, MailboxType mailbox,
                      const std::string& header = kHeader) {
    const std::string id = "v2-" + std::to_string(++calls_);
    user.jxmail().OpenDecrypterSessionV2(id, manifest_, kAlice, reader, header, {mailbox});
    return user.AnswerTo("OnOpenDecrypterSessionV2", id);
  }

  std::uint64_t sessionOf(const RecordedCall& answer) {
    EXPECT_FALSE(answer.error) << answer.error->printf();
    // 0 stands for a failed open; the first real session is expected to be 1.
    return answer.error ? 0 : answer.As<std::uint64_t>();
  }

  // On failure a default verdict is returned, so the caller's comparisons still run after the
  // recorded failure.
  static EmailVerification verdictOf(EmailTestUser& user, std::uint64_t session) {
    const auto verdict = user.jxmail().VerificationStatus(session);
    EXPECT_TRUE(verdict.is_result()) << verdict.get_error().printf();
    return verdict.is_result() ? verdict.get_result() : EmailVerification{};
  }

  // The recipient addresses exactly as the boxes carry them.
  std::vector<std::string> boxAddresses() const {
    // Reads the manifest as plain protobuf, without a session or keys, so the addresses are
    // independent of what the decrypter reports.
    email_crypto::ManifestCiphertextTransport transport;
    EXPECT_TRUE(transport.ParseFromString(manifest_));
    std::vector<std::string> addresses;
    for (const auto& box : transport.recipient_boxes().boxes()) {
      addresses.push_back(box.recipient_email_address().email());
    }
    return addresses;
  }

  testing::SimulatedEmailUsers users_;
  EmailTestUser alice_;
  EmailTestUser bob_{EmailTestUser::Options::For("bob", kBob)};
  std::vector<TestPiece> pieces_;
  std::string manifest_;
  int calls_ = 0;
};

TEST_F(JxmailReadMailTest, TheRecipientReadsEveryPieceInBothForms) {
  ASSERT_FALSE(manifest_.empty());
  const std::uint64_t older = openV1(bob_, kBob, MailboxType::INCOMING);
  const std::uint64_t newer = sessionOf(openV2(bob_, kBob, MailboxType::INCOMING));
  // Both forms draw on one session counter: the older call takes 1 and the newer 2, while both
  // sessions stay open.
  EXPECT_EQ(older, 1u);
  EXPECT_EQ(newer, 2u);

  IJxmail& api = bob_.jxmail();
  for (const std::uint64_t session : {older, newer}) {
    SCOPED_TRACE(session);
    const auto size = api.Size(session);
    ASSERT_TRUE(size.is_result()) << size.get_error().printf();
    EXPECT_EQ(size.get_result(), pieces_.size());

    const auto entries = api.GetManifestEntries(session);
    ASSERT_TRUE(entries.is_result()) << entries.get_error().printf();
    ASSERT_EQ(entries.get_result().size(), pieces_.size());
    // Compared by position, since DecryptAndVerifyByIndex below relies on the same order.
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      EXPECT_EQ(entries.get_result()[i].piece_key, pieces_[i].entry.piece_key);
      EXPECT_EQ(entries.get_result()[i].ciphertext_hash, pieces_[i].entry.ciphertext_hash);
    }

    const EmailVerification verdict = verdictOf(bob_, session);
    EXPECT_EQ(verdict.status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(verdict.code, EmailVerificationCode::SIGNED);
    EXPECT_EQ(verdict.msg, "");
    // Carol is reached outside end-to-end encryption, as the manifest says.
    EXPECT_EQ(verdict.e2ee_status, EmailE2EEStatus::NOT_E2EE);
    EXPECT_EQ(verdict.delegate_signer, "");
    EXPECT_EQ(to_string(verdict.claimed_signer_resolution), "E2E_USER@" + kDomain);
    EXPECT_EQ(to_string(verdict.current_signer_resolution), "E2E_USER@" + kDomain);
    // A recipient never learns the hidden recipients.
    EXPECT_THAT(verdict.verified_recipient_resolutions, IsEmpty());

    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const TestPiece& piece = pieces_[i];
      // Index and hash are two ways to name one entry, so both must yield the same plaintext.
      const auto by_index =
          api.DecryptAndVerifyByIndex(session, static_cast<int>(i), piece.ciphertext);
      ASSERT_TRUE(by_index.is_result()) << by_index.get_error().printf();
      EXPECT_EQ(by_index.get_result(), piece.plaintext);
      const auto by_hash =
          api.DecryptAndVerifyByHash(session, piece.entry.ciphertext_hash, piece.ciphertext);
      ASSERT_TRUE(by_hash.is_result()) << by_hash.get_error().printf();
      EXPECT_EQ(by_hash.get_result(), piece.plaintext);
    }
    // The other piece's ciphertext is not the one the manifest names here.
    const auto swapped = api.DecryptAndVerifyByIndex(session, 0, pieces_[1].ciphertext);
    ASSERT_FALSE(swapped.is_result());
    EXPECT_EQ(swapped.get_error().get_error_msg(),
              "internal error during DecryptAndVerifyByIndex: DecryptAndVerifyByIndex: Piece hash "
              "from manifest doesn't match ciphertext");
  }

  api.CloseDecrypterSession(older);
  // The closed id must be unknown from now on; the error repeats it, here as 1.
  const auto closed = api.Size(older);
  ASSERT_FALSE(closed.is_result());
  EXPECT_EQ(closed.get_error().get_error_msg(),
            "internal error during Size: getDecrypter: Invalid DecrypterSessionID: " +
                std::to_string(older));
  // Closing one session leaves the other readable.
  EXPECT_TRUE(api.Size(newer).is_result());
  api.CloseDecrypterSession(newer);
  EXPECT_FALSE(api.Size(newer).is_result());
}

TEST_F(JxmailReadMailTest, TheSenderSeesEveryRecipientOnlyInHerOutgoingCopy) {
  ASSERT_FALSE(manifest_.empty());
  const std::vector<std::string> boxed = boxAddresses();
  // Alice has a box of her own, which lets her open the copy, and the hidden Dave has one like the
  // visible recipients. Box order is left open.
  EXPECT_THAT(boxed, UnorderedElementsAre(kAlice, kBob, kCarol, kDave));

  const EmailVerification outgoing =
      verdictOf(alice_, sessionOf(openV2(alice_, kAlice, MailboxType::OUTGOING)));
  EXPECT_EQ(outgoing.status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(outgoing.code, EmailVerificationCode::SIGNED);
  EXPECT_EQ(outgoing.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  // Every recipient as its box names it, with the kind the commitment binds;
  // the box's domain is not bound, so it is not told.
  std::map<std::string, std::string> expected;
  for (const auto& address : boxed) {
    expected[address] = address == kCarol ? "EXTERNAL@" : "E2E_USER@";
  }
  // Resolutions are turned into text first, so that one map comparison catches missing, extra and
  // wrong entries together.
  std::map<std::string, std::string> resolved;
  for (const auto& [address, resolution] : outgoing.verified_recipient_resolutions) {
    resolved[address] = to_string(resolution);
  }
  EXPECT_EQ(resolved, expected);

  // Manifest, reader and header are the same as before; only the mailbox type differs. The
  // signature still verifies, but the recipient list stays empty.
  const EmailVerification incoming =
      verdictOf(alice_, sessionOf(openV2(alice_, kAlice, MailboxType::INCOMING)));
  EXPECT_EQ(incoming.code, EmailVerificationCode::SIGNED);
  EXPECT_THAT(incoming.verified_recipient_resolutions, IsEmpty());

  // Her copy opens only with the header the manifest committed to.
  const RecordedCall changed = openV2(alice_, kAlice, MailboxType::OUTGOING, kHeader + " ");
  ASSERT_TRUE(changed.error);
  EXPECT_EQ(changed.error->get_error_code(), 13001);
  EXPECT_THAT(changed.error->get_error_msg(),
              StartsWith("internal error during Jxmail::OpenDecrypterSession: validate_manifest: "
                         "BCC commitment: "));
  EXPECT_THAT(changed.error->get_error_msg(), HasSubstr("does not match BCC header of"));
  // The error type of the V2 form has a list of approvers next to the error itself; a header
  // mismatch leaves it empty.
  EXPECT_THAT(changed.As<OnOpenDecrypterSessionV2Error>().approvers, IsEmpty());
}

}  // namespace
}  // namespace jexobase::jxmail
