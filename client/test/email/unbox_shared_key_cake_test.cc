// Boxes of older manifests: the box key is derived from the X25519 secret
// under the label, salted with the box's associated data.

#include "email/unbox_shared_key_cake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/protocol_constants.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/secret_key.h"

namespace jexobase::jxmail {
namespace {

const std::string kKeyBox = "serialised recipient key box";

class UnboxSharedKeyCakeTest : public ::testing::Test {
 protected:
  // The box a writer of old manifests made for the recipient.
  std::vector<uint8_t> Box(const std::string& label, const std::array<uint8_t, 32>& ad) const {
    const auto shared = ephemeral_.DiffieHellmanExchange(recipient_.PublicKey());
    const auto box_key = SecretKey::DeriveFrom(shared, label, ad).GetSecretKey();
    cake_aes::Key key;
    std::copy(box_key.begin(), box_key.end(), key.begin());
    const auto ciphertext = cake_aes::encrypt(key, kKeyBox);
    return std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
  }
  std::vector<uint8_t> Unbox(const std::vector<uint8_t>& box, const std::string& label,
                             const std::array<uint8_t, 32>& ad) const {
    return UnboxSharedKeyCake(ephemeral_.PublicKey(), recipient_, label, box, ad);
  }

  const Curve25519KeyPair ephemeral_ = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair recipient_ = Curve25519KeyPair::KeyGen();
  std::array<uint8_t, 32> ad_{1, 2, 3};
};

TEST_F(UnboxSharedKeyCakeTest, OpensWhatTheInverseStepsBoxed) {
  for (const auto* label :
       {&CtxClientKDFDeriveEmailSignedManifest, &CtxClientKDFDeriveEmailUnsignedManifest}) {
    const auto opened = Unbox(Box(*label, ad_), *label, ad_);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kKeyBox);
  }
}

TEST_F(UnboxSharedKeyCakeTest, WrongBindingLabelOrKeyDoesNotOpen) {
  const auto box = Box(CtxClientKDFDeriveEmailSignedManifest, ad_);
  auto other_ad = ad_;
  other_ad[31] ^= 1;
  EXPECT_THROW(Unbox(box, CtxClientKDFDeriveEmailSignedManifest, other_ad), cake_aes::error);
  EXPECT_THROW(Unbox(box, CtxClientKDFDeriveEmailUnsignedManifest, ad_), cake_aes::error);
  EXPECT_THROW(UnboxSharedKeyCake(ephemeral_.PublicKey(), Curve25519KeyPair::KeyGen(),
                                  CtxClientKDFDeriveEmailSignedManifest, box, ad_),
               cake_aes::error);
}

}  // namespace
}  // namespace jexobase::jxmail
