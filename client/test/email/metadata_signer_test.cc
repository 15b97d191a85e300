// The claimed signer of an encrypted metadata item: read from the first
// signcryption, normalised, and not verified.

#include "email/metadata_signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/client_exception.h"
#include "email/asymmetric_signcrypt.h"
#include "raradiver/schema_test_support.h"
#include "support/internal_error_matchers.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

using email_crypto::AsymmetricSigncryptCiphertextTransport;
using testing_util::ThrowsInternalError;

TEST(MetadataSignerTest, NoSigncryptionNoSigner) {
  AsymmetricSigncryptCiphertextTransport item;
  // Records alone do not name a signer.
  item.add_sigmat_transports()->mutable_encryption_email()->set_email("a@example.com");
  EXPECT_THAT([&] { extract_metadata_signer(item); },
              ThrowsInternalError<ClientException>(
                  1, 73, "extract_metadata_signer: unable to parse sender from empty payload"));
}

TEST(MetadataSignerTest, WritersAddressAndDevice) {
  testing::SimulatedEmailUsers users;
  users.AddUser("writer@example.com");
  users.AddUser("reader@example.com");
  const auto writer = users.WithSecrets("writer@example.com");
  const auto item = schema_test::Parse<AsymmetricSigncryptCiphertextTransport>(
      asymmetric_encrypt_metadata(users.Public("reader@example.com"), &writer,
                                  {users.Public("reader@example.com")}, "x", LabelSigncryptConfig));
  const auto [address, device] = extract_metadata_signer(item);
  EXPECT_EQ(address.ToString(), "writer@example.com");
  EXPECT_EQ(device, users.DeviceID("writer@example.com"));
}

TEST(MetadataSignerTest, FirstSigncryptionCountsAndNothingIsChecked) {
  AsymmetricSigncryptCiphertextTransport item;
  auto* first = item.add_ciphertexts()->mutable_sigmat_transport();
  first->mutable_signer_email()->set_email(" Bob+work@Example.COM");
  first->mutable_signer_kid()->set_device_id("device-1");
  item.add_ciphertexts()->mutable_sigmat_transport()->mutable_signer_email()->set_email(
      "carol@example.com");
  const auto [address, device] = extract_metadata_signer(item);
  EXPECT_EQ(address.ToString(), "bob@example.com");
  EXPECT_EQ(device, "device-1");

  first->mutable_signer_email()->set_email("not an address");
  EXPECT_THAT([&] { extract_metadata_signer(item); },
              ::testing::Throws<ClientException>(
                  ::testing::Property(&InternalError::get_error_code, 12001)));
}

}  // namespace
}  // namespace jexobase::jxmail
