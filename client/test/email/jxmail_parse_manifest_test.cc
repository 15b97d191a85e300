/*
 * Checks that ParseManifest returns the password expiration held in serialized manifest bytes and
 * answers bytes it can't parse with an error. The fixture's user is never initialized and is fed
 * hand-built bytes. The last test uses a default user instead: it encrypts a piece, creates a
 * manifest and parses that, so the value is followed from the creation options back to the parsed
 * answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/key_resolution_options.h"
#include "email/jxmail.h"
#include "email_crypto/manifest.pb.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

using testing::EmailTestUser;

// The call reads received bytes only, so it needs no sign-in and not even
// Init.
class JxmailParseManifestTest : public ::testing::Test {
 protected:
  static EmailTestUser::Options notInited() {
    EmailTestUser::Options options;
    options.ready = false;
    return options;
  }

  // Created with ready set to false, so the fixture's tests fail if ParseManifest comes to depend
  // on a signed-in user.
  EmailTestUser user_{notInited()};
};

TEST_F(JxmailParseManifestTest, ReadsThePasswordExpirationOnly) {
  email_crypto::ManifestCiphertextTransport transport;
  transport.set_manifest_version(20);
  transport.set_password_expiration_seconds(86400);
  transport.mutable_signer_email_address()->set_email("bob@example.com");
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t expiration;
  } const cases[] = {
      {"with expiration", transport.SerializeAsString(), 86400},
      {"empty", "", 0},
  };
  // Empty bytes are a valid protobuf message with no field set, so the second case expects success
  // with 0, not a parse error.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const result = user_.jxmail().ParseManifest(c.bytes);
    ASSERT_TRUE(result.is_result()) << result.get_error().printf();
    EXPECT_EQ(result.get_result().password_expiration_seconds, c.expiration);
  }
}

TEST_F(JxmailParseManifestTest, BytesThatAreNoManifestFailWithTheParseError) {
  // Each byte has its varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  auto const result = user_.jxmail().ParseManifest(std::string("\xff\xff\xff", 3));
  ASSERT_FALSE(result.is_result());
  EXPECT_EQ(result.get_error().get_error_code(), 6001);
  EXPECT_EQ(result.get_error().get_error_msg(),
            "internal error during ParseManifest: parsing message error: "
            "email_crypto.ManifestCiphertextTransport");
}

TEST(JxmailParseManifestSignedInTest, ReadsTheExpirationOfAManifestTheObjectMade) {
  EmailTestUser user;
  testing::SimulatedEmailUsers users;
  users.AddUser("alice@example.com");
  users.InstallInto(*user.key_finder());
  auto const piece = user.jxmail().EncryptPiece("body");
  ASSERT_TRUE(piece.is_result());
  KeyResolutionOptions options;
  options.method = KeyResolutionMethod::ExternalPasswordEncrypted;
  options.password_expiration_seconds = 3600;
  user.jxmail().CreateManifest("m", "alice@example.com", {"outsider@elsewhere.org"}, {},
                               {piece.get_result().first}, "", options);
  // The manifest arrives through a callback, so the queue is pumped before the log is read.
  ASSERT_TRUE(user.PumpUntilCallbacks("OnManifestCreated", 1));
  auto const made = user.app.log().Last("OnManifestCreated");
  ASSERT_FALSE(made->error.has_value()) << made->error->printf();

  auto const result = user.jxmail().ParseManifest(made->As<std::string>());
  ASSERT_TRUE(result.is_result()) << result.get_error().printf();
  EXPECT_EQ(result.get_result().password_expiration_seconds, 3600u);
}

}  // namespace
}  // namespace jexobase::jxmail
