#include "email/mock_password_decrypter.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/exception_info.h"
#include "core/hex.h"
#include "email/box_associated_data.h"
#include "email/signed_manifest.h"
#include "email/test_piece.h"
#include "support/fake_email_key_finder.h"
#include "support/shared_library_path.h"
#include "support/simulated_email_users.h"
#include "support/test_user_context.h"
#include "util/crypto_utils.h"

namespace jexobase::jxmailsrv::jxmail_testing {
namespace {

using jxmail::EmailVerificationCode;
using jxmail::MakeTestPiece;
using jxmail::TestPiece;
using jxmail::manifest_test::BoxAssociatedData;
using ::testing::HasSubstr;
using ::testing::Not;
using Transport = email_crypto::ManifestCiphertextTransport;
using Box = email_crypto::RecipientBoxes_RecipientBox;

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kOutsider = "outsider@elsewhere.org";
const std::string kHashMismatch =
    "internal error during OpenDecrypterSession: OpenDecrypterSession: entry recipient sig hash "
    "does not match computed hash";

const Box& BoxFor(const Transport& transport, const std::string& address) {
  for (const Box& box : transport.recipient_boxes().boxes()) {
    if (box.recipient_email_address().email() == address) return box;
  }
  ADD_FAILURE() << "no box for " << address;
  return transport.recipient_boxes().boxes(0);
}

// alice sends to bob and to the outsider, who gets a password box; alice's
// client keeps the outsider's seed in the manifest's secrets.
class MockPasswordDecrypterTest : public ::testing::Test {
 protected:
  MockPasswordDecrypterTest()
      : pieces_{MakeTestPiece("body"), MakeTestPiece(std::string(70000, 'a'))} {
    users_.AddUser(kAlice);
    users_.AddUser(kBob);
    users_.InstallInto(finder_);
    jxmail::KeyResolutionOptions options;
    options.method = jxmail::KeyResolutionMethod::ExternalPasswordEncrypted;
    options.password_expiration_seconds = 86400;
    manifest_ = jxmail::CreateSignedManifest(user_.ctx, &finder_, kAlice, kAlice, {kBob, kOutsider},
                                             {}, jxmail::EntriesOf(pieces_),
                                             "Bcc: carol@example.com", options, nullptr)
                    .manifest;
    EXPECT_TRUE(transport_.ParseFromString(manifest_));
  }

  // The outsider's entry as the sending side hands it to the server.
  ExternalPasswordEntry Entry() const { return EntryFor(transport_); }

  static ExternalPasswordEntry EntryFor(const Transport& transport) {
    EXPECT_EQ(transport.secrets().entries_size(), 1);
    return ExternalPasswordEntry{
        transport.SerializeAsString(), hexEncodeUnchecked(transport.secrets().entries(0).key()),
        hexEncodeUnchecked(BoxAssociatedData(transport, BoxFor(transport, kOutsider)))};
  }

  testing::TestUserContext user_{"alice"};
  testing::SimulatedEmailUsers users_;
  testing::FakeEmailKeyFinder finder_;
  std::vector<TestPiece> pieces_;
  std::string manifest_;
  Transport transport_;
  MockPasswordDecrypter decrypter_;
};

TEST_F(MockPasswordDecrypterTest, OpensFromThePasswordSeedAndReadsThePieces) {
  // The reader's address is taken in any spelling that normalises to the
  // box's.
  const auto opened = decrypter_.OpenDecrypterSession("Outsider@Elsewhere.ORG", Entry());
  ASSERT_TRUE(opened.is_result()) << opened.get_error().get_error_msg();
  const std::uint64_t id = opened.get_result();
  EXPECT_EQ(id, 1u);

  EXPECT_EQ(decrypter_.Size(id).get_result(), 2u);
  const auto entries = decrypter_.GetManifestEntries(id).get_result();
  ASSERT_EQ(entries.size(), 2u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].piece_key, pieces_[i].entry.piece_key);
    EXPECT_EQ(entries[i].ciphertext_hash, pieces_[i].entry.ciphertext_hash);
    EXPECT_EQ(decrypter_.DecryptAndVerifyByIndex(id, static_cast<int>(i), pieces_[i].ciphertext)
                  .get_result(),
              pieces_[i].plaintext);
    EXPECT_EQ(
        decrypter_
            .DecryptAndVerifyByHash(id, pieces_[i].entry.ciphertext_hash, pieces_[i].ciphertext)
            .get_result(),
        pieces_[i].plaintext);
  }
  // The key the manifest claims counts as the signer's current one.
  const auto verdict = decrypter_.VerificationStatus(id).get_result();
  EXPECT_EQ(verdict.code, EmailVerificationCode::SIGNED);
  EXPECT_EQ(verdict.status, jxmail::EmailVerificationStatus::SUCCESS);

  // A failure inside an open session keeps the operation's own name.
  const auto wrong_piece = decrypter_.DecryptAndVerifyByIndex(id, 0, pieces_[1].ciphertext);
  ASSERT_FALSE(wrong_piece.is_result());
  EXPECT_THAT(wrong_piece.get_error().get_error_msg(),
              HasSubstr("internal error during DecryptAndVerifyByIndex: "));
}

TEST_F(MockPasswordDecrypterTest, RecipientSigHashMustBeTheExactLowerCaseHex) {
  const std::string good = Entry().recipient_sig_hash;
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_NE(upper, good) << "the digest has no letter to raise";
  std::string flipped = good;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string other_box =
      hexEncodeUnchecked(BoxAssociatedData(transport_, BoxFor(transport_, kBob)));

  for (const std::string& hash : {upper, good.substr(0, 63), good + "0", good.substr(0, 32),
                                  std::string(), flipped, other_box}) {
    SCOPED_TRACE(hash);
    ExternalPasswordEntry entry = Entry();
    entry.recipient_sig_hash = hash;
    const auto opened = decrypter_.OpenDecrypterSession(kOutsider, entry);
    ASSERT_FALSE(opened.is_result());
    EXPECT_EQ(opened.get_error().get_error_code(), 1);
    const auto info = std::dynamic_pointer_cast<InternalErrorExceptionInfo>(
        opened.get_error().get_exception_info());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_ext_code(), EXT_CODE_NONE);
    EXPECT_EQ(opened.get_error().get_error_msg(), kHashMismatch);
  }
  // None of the failures used an id.
  EXPECT_EQ(decrypter_.OpenDecrypterSession(kOutsider, Entry()).get_result(), 1u);
}

TEST_F(MockPasswordDecrypterTest, ReaderWithoutBoxFailsAtItsKeyBeforeTheHashComparison) {
  ExternalPasswordEntry entry = Entry();
  entry.recipient_sig_hash = "not a hash";
  const auto opened = decrypter_.OpenDecrypterSession("stranger@elsewhere.org", entry);
  ASSERT_FALSE(opened.is_result());
  EXPECT_THAT(opened.get_error().get_error_msg(),
              HasSubstr("from_string: PublicKey k size is 0, should be equal to 34"));
}

TEST_F(MockPasswordDecrypterTest, BadSeedsFailOnlyAfterTheHashCheck) {
  const std::string seed = Entry().seed;
  struct Case {
    std::string seed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {seed.substr(0, 62), "from_string: SecretKey k size is 31, should be equal to 32"},
      {seed + "00", "from_string: SecretKey k size is 33, should be equal to 32"},
      {seed.substr(0, 63), "attempt to decode odd-length hex string"},
      {"zz" + seed.substr(2), "invalid hex char: z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    ExternalPasswordEntry entry = Entry();
    entry.seed = c.seed;
    const auto opened = decrypter_.OpenDecrypterSession(kOutsider, entry);
    ASSERT_FALSE(opened.is_result());
    EXPECT_THAT(opened.get_error().get_error_msg(), HasSubstr(c.error));

    entry.recipient_sig_hash = std::string(64, '0');
    const auto mismatched = decrypter_.OpenDecrypterSession(kOutsider, entry);
    ASSERT_FALSE(mismatched.is_result());
    EXPECT_EQ(mismatched.get_error().get_error_msg(), kHashMismatch);
  }
}

TEST_F(MockPasswordDecrypterTest, AnotherPasswordSeedDoesNotOpenTheBox) {
  ExternalPasswordEntry entry = Entry();
  entry.seed = hexEncodeUnchecked(crypto_utils::MakeRandomByteStr(32));
  const auto opened = decrypter_.OpenDecrypterSession(kOutsider, entry);
  ASSERT_FALSE(opened.is_result());
  EXPECT_THAT(opened.get_error().get_error_msg(), Not(HasSubstr("sig hash")));
  EXPECT_EQ(decrypter_.OpenDecrypterSession(kOutsider, Entry()).get_result(), 1u);
}

TEST_F(MockPasswordDecrypterTest, ManifestWithoutFullBccCommitmentFailsInValidation) {
  // Read as someone without a box: had validation let it through, the
  // missing box would be the failure.
  for (const std::size_t size : {std::size_t{0}, std::size_t{31}}) {
    SCOPED_TRACE(size);
    Transport doctored = transport_;
    doctored.mutable_bcc_commitment()->mutable_hash()->resize(size);
    const auto opened =
        decrypter_.OpenDecrypterSession("stranger@elsewhere.org", EntryFor(doctored));
    ASSERT_FALSE(opened.is_result());
    EXPECT_EQ(opened.get_error().get_error_msg(),
              "internal error during OpenDecrypterSession: protoBytesToHash: unexpected input "
              "length " +
                  std::to_string(size) + " expected: 32");
  }
}

TEST_F(MockPasswordDecrypterTest, UnsignedOrUnparsableManifestsDoNotOpen) {
  ExternalPasswordEntry garbage = Entry();
  garbage.manifest = "\xff\xff\xff";
  EXPECT_FALSE(decrypter_.OpenDecrypterSession(kOutsider, garbage).is_result());

  Transport unsigned_transport = transport_;
  unsigned_transport.clear_public_signing_key();
  const auto opened = decrypter_.OpenDecrypterSession(kOutsider, EntryFor(unsigned_transport));
  ASSERT_FALSE(opened.is_result());
  EXPECT_THAT(opened.get_error().get_error_msg(), HasSubstr("from_string: PublicKey k"));
}

TEST_F(MockPasswordDecrypterTest, HashCoversTheLastBoxOfTheReader) {
  // A second box for the outsider, bound to another key id: the entry must
  // carry the binding of that last box, while the opening still uses the
  // first box whose id matches the reader's.
  Transport doubled = transport_;
  Box* extra = doubled.mutable_recipient_boxes()->add_boxes();
  *extra = BoxFor(transport_, kOutsider);
  extra->mutable_recipient_encryption_kid()->set_generation(9);
  ExternalPasswordEntry entry = EntryFor(transport_);
  entry.manifest = doubled.SerializeAsString();

  EXPECT_EQ(decrypter_.OpenDecrypterSession(kOutsider, entry).get_error().get_error_msg(),
            kHashMismatch);
  entry.recipient_sig_hash = hexEncodeUnchecked(BoxAssociatedData(doubled, *extra));
  const auto opened = decrypter_.OpenDecrypterSession(kOutsider, entry);
  ASSERT_TRUE(opened.is_result()) << opened.get_error().get_error_msg();
  EXPECT_EQ(decrypter_.Size(opened.get_result()).get_result(), 2u);
}

TEST_F(MockPasswordDecrypterTest, SessionIdsCountUpAndClosedOrUnknownIdsAreRefused) {
  EXPECT_EQ(decrypter_.Size(7).get_error().get_error_msg(),
            "internal error during Size: getDecrypter: Invalid DecrypterSessionID: 7");
  EXPECT_EQ(decrypter_.Size(7).get_error().get_error_code(), 1);

  const std::uint64_t first = decrypter_.OpenDecrypterSession(kOutsider, Entry()).get_result();
  const std::uint64_t second = decrypter_.OpenDecrypterSession(kOutsider, Entry()).get_result();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  decrypter_.CloseDecrypterSession(first);
  decrypter_.CloseDecrypterSession(first);
  decrypter_.CloseDecrypterSession(42);
  EXPECT_TRUE(decrypter_.Size(second).is_result());
  EXPECT_EQ(decrypter_.OpenDecrypterSession(kOutsider, Entry()).get_result(), 3u);

  // Every session call names itself over the unknown-id text.
  const std::string unknown = ": getDecrypter: Invalid DecrypterSessionID: 1";
  EXPECT_EQ(decrypter_.Size(first).get_error().get_error_msg(),
            "internal error during Size" + unknown);
  EXPECT_EQ(decrypter_.VerificationStatus(first).get_error().get_error_msg(),
            "internal error during VerificationStatus" + unknown);
  EXPECT_EQ(decrypter_.GetManifestEntries(first).get_error().get_error_msg(),
            "internal error during GetManifestEntries" + unknown);
  EXPECT_EQ(decrypter_.DecryptAndVerifyByIndex(first, 0, pieces_[0].ciphertext)
                .get_error()
                .get_error_msg(),
            "internal error during DecryptAndVerifyByIndex" + unknown);
  EXPECT_EQ(
      decrypter_
          .DecryptAndVerifyByHash(first, pieces_[0].entry.ciphertext_hash, pieces_[0].ciphertext)
          .get_error()
          .get_error_msg(),
      "internal error during DecryptAndVerifyByHash" + unknown);
}

// Test programs outside the library build open sessions through the shipped
// library, so the decrypter's making, opening and closing must leave it.
TEST(MockPasswordDecrypterExportTest, SharedLibraryExportsTheDecrypter) {
  void* lib = dlopen(jexobase::testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* symbol : {
           "_ZN8jexobase9jxmailsrv14jxmail_testing21MockPasswordDecrypterC1Ev",
           "_ZN8jexobase9jxmailsrv14jxmail_testing21MockPasswordDecrypterD1Ev",
           "_ZN8jexobase9jxmailsrv14jxmail_testing21MockPasswordDecrypter20OpenDecrypterSession"
           "ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS0_21ExternalPasswordEntryE",
           "_ZN8jexobase9jxmailsrv14jxmail_testing21MockPasswordDecrypter21CloseDecrypterSessionEm",
       }) {
    EXPECT_NE(dlsym(lib, symbol), nullptr) << symbol;
  }
  dlclose(lib);
}

}  // namespace
}  // namespace jexobase::jxmailsrv::jxmail_testing
