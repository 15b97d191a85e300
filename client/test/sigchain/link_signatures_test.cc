// Link signatures: one signature under one key, a link's signatures against
// the keys its type requires, and the escrow admin's signature.

#include "sigchain/link_signatures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <map>

#include "core/client_exception.h"
#include "core/hex.h"
#include "link_fixtures.h"
#include "support/internal_error_matchers.h"

namespace jexobase::testing {
namespace {

namespace v1 = raradiver::v1;
using sigchain_utils::check_all_sigs;
using sigchain_utils::check_escrow_admin_sig;
using sigchain_utils::check_sig;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

constexpr auto kExt = static_cast<InternalErrorExtendedCode>(138);

class LinkSignaturesTest : public ::testing::Test {
 protected:
  ForgedLink Forge(const std::vector<ForgeSig>& sigs, const ForgeSwitches& switches = {}) {
    return forge_.Forge(2, SettingsInner(1), sigs, nullptr, switches);
  }

  void CheckAll(const ForgedLink& link, const std::map<long, v1::KID>& signers) {
    check_all_sigs(link.outer, LinkType::USER_DEVICE_ADD, link.link.link_signatures(), ctx_for_,
                   signers, kExt);
  }

  const ForgeKey old_device_ = ForgeDeviceKey(1);
  const ForgeKey new_device_ = ForgeDeviceKey(2);
  const ForgeKey escrow_admin_ = ForgeDeviceKey(3);
  std::map<long, std::string> labels_ = {
      {1, "ctx-introducing"}, {2, "ctx-previously-valid"}, {3, "ctx-escrow-admin"}};
  sigchain_utils::SigContextFor ctx_for_ =
      [this](int64_t type, const LinkType&) -> const std::string& { return labels_.at(type); };
  ChainForge forge_{ChainType::USER};
};

TEST_F(LinkSignaturesTest, OnlyRequiredTypesAreVerified) {
  // The type-1 signature is made under a label nobody checks.
  const ForgedLink link =
      Forge({{1, &new_device_, "unchecked"}, {2, &old_device_, "ctx-previously-valid"}});
  EXPECT_NO_THROW(CheckAll(link, {{2, old_device_.kid}}));
  EXPECT_THROW(CheckAll(link, {{1, new_device_.kid}, {2, old_device_.kid}}), ClientException);
  // A signature type with no required signer passes unverified.
  const ForgedLink odd = Forge({{7, &old_device_, "anything"}});
  EXPECT_NO_THROW(CheckAll(odd, {}));
}

TEST_F(LinkSignaturesTest, DuplicateMissingAndFailingSignatures) {
  ForgeSwitches duplicate;
  duplicate.duplicate_sig = true;
  const ForgedLink twice = Forge({{2, &old_device_, "ctx-previously-valid"}}, duplicate);
  EXPECT_THAT(
      [&] { CheckAll(twice, {}); },
      ThrowsInternalError<ClientException>(
          20004, 138,
          "check_all_sigs: Duplicate signature of sig_type 2 on link type USER_DEVICE_ADD"));

  const ForgedLink only_old = Forge({{2, &old_device_, "ctx-previously-valid"}});
  EXPECT_THAT(
      [&] {
        CheckAll(only_old, {{1, new_device_.kid}, {2, old_device_.kid}});
      },
      ThrowsInternalError<ClientException>(
          20004, 138,
          "check_all_sigs: Missing signature of sig_type 1 (among total 1 sig(s)) on link "
          "type USER_DEVICE_ADD"));

  ForgeSwitches missing;
  missing.missing_sig = true;
  const ForgedLink dropped = Forge(
      {{1, &new_device_, "ctx-introducing"}, {2, &old_device_, "ctx-previously-valid"}}, missing);
  EXPECT_THROW(CheckAll(dropped, {{1, new_device_.kid}}), ClientException);

  // A failing signature is reported before a missing one.
  ForgeSwitches wrong;
  wrong.wrong_label = "ctx-other";
  const ForgedLink failing = Forge({{2, &old_device_, "ctx-previously-valid"}}, wrong);
  EXPECT_THAT(
      [&] {
        CheckAll(failing, {{1, new_device_.kid}, {2, old_device_.kid}});
      },
      ::testing::Throws<ClientException>(::testing::Property(
          &InternalError::get_error_msg, StartsWith("check_sig: invalid signature"))));
}

TEST_F(LinkSignaturesTest, WrongLabelNamesTheLabelAndTheRole) {
  for (const auto& [type, role] : std::map<long, std::string>{
           {1, " (being introduced)"}, {2, " (previously valid)"}, {3, " (unknown sig type 3)"}}) {
    const ForgedLink link = Forge({{type, &old_device_, "ctx-signed"}});
    const v1::LinkSignature& sig = link.link.link_signatures().sigs(0);
    const std::string prefix = "check_sig: invalid signature or invalid kid" + role + ": " +
                               hexEncodeUnchecked(old_device_.kid.key_bytes()) +
                               " does not verify " + hexEncodeUnchecked(sig.sig().sig()) +
                               " with CtxStr ctx-checked (";
    EXPECT_THAT([&] { check_sig("ctx-checked", old_device_.kid, sig, link.outer, kExt); },
                ::testing::Throws<ClientException>(::testing::AllOf(
                    ::testing::Property(&InternalError::get_error_code, 20004),
                    ::testing::Property(&InternalError::get_ext_code, kExt),
                    ::testing::Property(&InternalError::get_error_msg,
                                        ::testing::AllOf(StartsWith(prefix), EndsWith(")"))))));
    EXPECT_NO_THROW(check_sig("ctx-signed", old_device_.kid, sig, link.outer, kExt));
  }
}

TEST_F(LinkSignaturesTest, MalformedKeysAndSignatures) {
  ForgeSwitches short_sig;
  short_sig.short_sig = true;
  const ForgedLink link = Forge({{2, &old_device_, "ctx"}}, short_sig);
  const v1::LinkSignature& sig = link.link.link_signatures().sigs(0);
  EXPECT_THAT([&] { check_sig("ctx", old_device_.kid, sig, link.outer, kExt); },
              ThrowsInternalError<ClientException>(
                  1, 24, "makeTypedFixedBytes: called with wrong length: 63 instead of 64"));
  EXPECT_THAT([&] { check_sig("ctx", v1::KID(), sig, link.outer, kExt); },
              ThrowsInternalError<ClientException>(20004, 138, "check_sig: kid cannot be empty"));
  v1::KID short_kid;
  short_kid.set_key_bytes(old_device_.kid.key_bytes().substr(1));
  EXPECT_THROW(check_sig("ctx", short_kid, sig, link.outer, kExt), jexobox::CryptoException);
}

TEST_F(LinkSignaturesTest, SignatureCoversTheWholeOuterLink) {
  const ForgedLink link = Forge({{2, &old_device_, "ctx"}});
  const v1::LinkSignature& sig = link.link.link_signatures().sigs(0);
  v1::OuterLink changed = link.outer;
  changed.set_ignore_if_unsupported(true);
  EXPECT_THROW(check_sig("ctx", old_device_.kid, sig, changed, kExt), ClientException);
}

TEST_F(LinkSignaturesTest, EscrowAdminSignature) {
  v1::EscrowAdminSigInfo info;
  *info.mutable_kid() = escrow_admin_.kid;
  // Only the first ESCROW_ADMIN signature counts.
  const ForgedLink link = Forge({{2, &old_device_, "ctx-previously-valid"},
                                 {3, &escrow_admin_, "ctx-escrow-admin"},
                                 {3, &old_device_, "ctx-escrow-admin"}});
  EXPECT_NO_THROW(check_escrow_admin_sig(link.outer, LinkType::USER_DEVICE_APPROVE,
                                         link.link.link_signatures(), ctx_for_, info, kExt));

  EXPECT_THAT(
      [&] {
        check_escrow_admin_sig(link.outer, LinkType::USER_DEVICE_APPROVE, v1::LinkSignatures(),
                               ctx_for_, info, kExt);
      },
      ThrowsInternalError<ClientException>(
          20004, 138,
          "check_escrow_admin_sig: Missing ESCROW_ADMIN signature (among total 0 sig(s)) on link "
          "type USER_DEVICE_APPROVE"));
  // No kid in the info: the empty-kid failure.
  EXPECT_THAT(
      [&] {
        check_escrow_admin_sig(link.outer, LinkType::USER_DEVICE_APPROVE,
                               link.link.link_signatures(), ctx_for_, v1::EscrowAdminSigInfo(),
                               kExt);
      },
      ThrowsInternalError<ClientException>(20004, 138, "check_sig: kid cannot be empty"));
}

std::vector<uint8_t> FromHex(const std::string& hex) { return hexDecode(hex); }

TEST(LibsodiumSignatureTest, Ed25519OverLabelDigestAndLinkDigestVerifies) {
  // RFC 8032 section 7.1, TEST 2: libsodium signs as the standard says.
  const std::vector<uint8_t> seed =
      FromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::vector<uint8_t> expected_pk =
      FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::vector<uint8_t> expected_sig = FromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  ASSERT_EQ(std::vector<uint8_t>(pk, pk + 32), expected_pk);
  unsigned char sig[crypto_sign_BYTES];
  const unsigned char message = 0x72;
  crypto_sign_detached(sig, nullptr, &message, 1, sk);
  ASSERT_EQ(std::vector<uint8_t>(sig, sig + 64), expected_sig);

  // The link signature: Ed25519 over SHA-256(label) || WOOF digest of the
  // outer link.
  ChainForge forge(ChainType::USER);
  const ForgedLink link = forge.Forge(1, SettingsInner(1));
  const std::string label = "Jexobase-2-SharedClient-Sig-UserRoot";
  std::array<uint8_t, 64> signed_bytes{};
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), signed_bytes.data());
  const std::array<uint8_t, 32> digest = WoofDigest(link.outer);
  std::copy(digest.begin(), digest.end(), signed_bytes.begin() + 32);
  crypto_sign_detached(sig, nullptr, signed_bytes.data(), signed_bytes.size(), sk);

  v1::KID kid;
  kid.set_key_bytes(std::string("\x01\x01", 2) + std::string(pk, pk + 32));
  v1::LinkSignature signature;
  signature.mutable_sig()->set_sig(std::string(sig, sig + 64));
  signature.mutable_sig_type()->set_enum_value(1);
  EXPECT_NO_THROW(check_sig(label, kid, signature, link.outer, kExt));
  EXPECT_THAT(
      [&] { check_sig("Jexobase-2-SharedClient-Sig-DeviceAdd", kid, signature, link.outer, kExt); },
      ::testing::Throws<ClientException>(::testing::Property(
          &InternalError::get_error_msg,
          ::testing::AllOf(
              StartsWith("check_sig: invalid signature or invalid kid (being introduced)"),
              ::testing::HasSubstr(" with CtxStr Jexobase-2-SharedClient-Sig-DeviceAdd (")))));
}

}  // namespace
}  // namespace jexobase::testing
