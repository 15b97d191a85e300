// A message sent and read end to end between two objects whose key finders
// are test key finders, each running as its own user: alice encrypts two
// pieces and creates the manifest, bob opens it in a decrypter session and
// reads every piece.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "api/key_resolution_options.h"
#include "api/manifest_entry.h"
#include "email/jxmail.h"
#include "email/mock_email_key_finder.h"
#include "email/mock_finder_user_options.h"
#include "email/test_piece.h"
#include "support/email_test_user.h"
#include "support/scoped_internal_domains.h"

namespace jexobase::jxmail {
namespace {

using mock_finder_test::addressOf;
using mock_finder_test::optionsFor;
using testing::EmailTestUser;
using testing::RecordedCall;

const std::string kAlice = addressOf("alice");
const std::string kBob = addressOf("bob");
const std::string kHeader = "";

// Gives each user a finder of their own. The members are in a needed order: the finders come
// before the users whose options are built from them, and the listed domain is in place before
// either.
class JxmailMockFinderMailTest : public ::testing::Test {
 protected:
  testing::ScopedInternalDomains domains_{{mock_finder_test::kDomain}};
  MockEmailKeyFinder alice_finder_{NormalizedJxmailAddress(kAlice)};
  MockEmailKeyFinder bob_finder_{NormalizedJxmailAddress(kBob)};
  EmailTestUser alice_{optionsFor("alice", alice_finder_)};
  EmailTestUser bob_{optionsFor("bob", bob_finder_)};
};

TEST_F(JxmailMockFinderMailTest, AliceSendsAndBobReadsEveryPiece) {
  // The pieces are encrypted first because the manifest is built from their entries. They are kept
  // for the whole test as the expected values on Bob's side.
  std::vector<TestPiece> pieces;
  for (const char* text : {"the body of the message", "an attachment, a little longer"}) {
    pieces.push_back(EncryptTestPiece(alice_.jxmail(), text));
  }
  // The call answers through a callback, matched by the request ID "send". The error is checked
  // before the manifest is read from the answer.
  alice_.jxmail().CreateManifest("send", kAlice, {kBob}, EntriesOf(pieces), kHeader,
                                 KeyResolutionOptions{});
  const RecordedCall created = alice_.AnswerTo("OnManifestCreated", "send");
  ASSERT_FALSE(created.error) << created.error->printf();
  const std::string manifest = created.As<std::string>();

  // Bob gets the manifest, the sender's address and the same header that Alice used.
  bob_.jxmail().OpenDecrypterSessionV2("open", manifest, kAlice, kBob, kHeader,
                                       {MailboxType::INCOMING});
  const RecordedCall opened = bob_.AnswerTo("OnOpenDecrypterSessionV2", "open");
  ASSERT_FALSE(opened.error) << opened.error->printf();
  // The later calls refer to the opened message by this number and return their results directly.
  const auto session = opened.As<std::uint64_t>();

  IJxmail& api = bob_.jxmail();
  const auto listed = api.GetManifestEntries(session);
  ASSERT_TRUE(listed.is_result()) << listed.get_error().printf();
  ASSERT_EQ(listed.get_result().size(), pieces.size());
  // Entries must come back in the order they were given, since the pieces are later decrypted by
  // index.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(listed.get_result()[i].piece_key, pieces[i].entry.piece_key);
    EXPECT_EQ(listed.get_result()[i].ciphertext_hash, pieces[i].entry.ciphertext_hash);
  }

  // The verdict is available before any piece has been decrypted.
  const auto verdict = api.VerificationStatus(session);
  ASSERT_TRUE(verdict.is_result()) << verdict.get_error().printf();
  EXPECT_EQ(verdict.get_result().status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(verdict.get_result().code, EmailVerificationCode::SIGNED);
  EXPECT_EQ(verdict.get_result().e2ee_status, EmailE2EEStatus::IS_E2EE);

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The ciphertext is supplied by the caller, and the index says which manifest entry it must
    // belong to.
    const auto plaintext =
        api.DecryptAndVerifyByIndex(session, static_cast<int>(i), pieces[i].ciphertext);
    ASSERT_TRUE(plaintext.is_result()) << plaintext.get_error().printf();
    EXPECT_EQ(plaintext.get_result(), pieces[i].plaintext);
  }

  api.CloseDecrypterSession(session);
  // Once closed, the session number is no longer accepted, so even a plain query returns an error.
  EXPECT_FALSE(api.Size(session).is_result());
}

}  // namespace
}  // namespace jexobase::jxmail
