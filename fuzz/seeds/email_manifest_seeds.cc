// The manifest fuzzer's seeds, made for the users it expects; the recipients
// include one without keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/manifest_entry.h"
#include "email/signed_manifest.h"
#include "email/test_manifest_builder.h"
#include "email_manifest_users.h"
#include "fuzz_seeds.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/simulated_email_users.h"

namespace jexobase::fuzz_seeds {

using email_manifest_fuzz::kBccHeader;
using email_manifest_fuzz::kGroup;
using email_manifest_fuzz::kRecipient;
using email_manifest_fuzz::kSigner;
using jxmail::EmailEntity;
using jxmail::EmailEntityWithSecrets;
using jxmail::ManifestEntry;

namespace manifest_test = jxmail::manifest_test;

Seeds EmailManifestSeeds() {
  const std::string without_keys = "nokeys@example.com";
  testing::SimulatedEmailUsers users = email_manifest_fuzz::MakeUsers();
  users.AddVirtualUser(without_keys);
  const EmailEntityWithSecrets signer = users.WithSecrets(kSigner);
  const std::vector<EmailEntity> recipients{users.Public(kSigner), users.Public(kRecipient),
                                            users.Public(without_keys)};
  ManifestEntry piece{std::vector<uint8_t>(32, 0x11), {}};
  piece.ciphertext_hash.fill(0xa1);

  const auto make = [&](const std::string& sender, const EmailEntityWithSecrets* by) {
    return jxmail::encrypt_maybe_sign_manifest(NormalizedJxmailAddress(sender),
                                               users.Entities(sender), by, recipients, true,
                                               {piece}, kBccHeader, std::nullopt, 0);
  };
  Seeds seeds;
  seeds["empty"] = "";
  seeds["signed"] = make(kSigner, &signer);
  seeds["signed_for_group"] = make(kGroup, &signer);
  seeds["unsigned"] = make(kSigner, nullptr);
  // Older versions, which creation never writes: the HMAC recipient
  // commitment of 20 and the signed one of 21, both with boxes in the older
  // cake form that bob and alice can open.
  const auto older = [&](uint64_t version) {
    manifest_test::TestManifestBuilder builder;
    builder.Version(version)
        .BccHeader(kBccHeader)
        .Recipients({manifest_test::OpenableBy(users.Public(kSigner)),
                     manifest_test::OpenableBy(users.Public(kRecipient))})
        .Entries({piece});
    return builder;
  };
  seeds["version_20"] =
      older(20).PasswordExpiration(3600).WithSecrets().Build().SerializeAsString();
  seeds["version_21"] = older(21).Build().SerializeAsString();
  seeds["version_21_unsigned"] = older(21).Unsigned().Build().SerializeAsString();
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
