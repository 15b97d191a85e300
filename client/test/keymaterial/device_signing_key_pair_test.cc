#include "keymaterial/email/device_signing_key_pair.h"

#include <gtest/gtest.h>

namespace jexobase::jxmail {
namespace {

TEST(DeviceSigningKeyPairTest, PublicFormCarriesThePairsPublicHalf) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  const DeviceSigningKeyPair keys(JBDeviceID("device-a"), 4, SigningKeyPair(pair),
                                  KeyValidity::PREVIOUS);
  const DeviceSigningPublicKey public_key = keys.to_public_key();
  EXPECT_EQ(public_key.get_jb_device_id(), JBDeviceID("device-a"));
  EXPECT_EQ(public_key.get_device_generation(), 4u);
  EXPECT_EQ(public_key.get_validity(), KeyValidity::PREVIOUS);
  EXPECT_EQ(public_key.get_public_key(), pair.PublicKey());
  EXPECT_EQ(keys.get_keypair().PublicKey(), pair.PublicKey());
}

}  // namespace
}  // namespace jexobase::jxmail
