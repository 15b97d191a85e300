// The e-mail session fuzzer's seeds, made for the users its reader knows:
// manifests alice sent bob, signed and not, and one bob has no box in;
// metadata items bob, alice, carol and the server made for bob's address,
// and ones alice made for herself and her group; and verified-address
// records for alice, naming her entity, acknowledged, and naming carol's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/manifest_entry.h"
#include "email/asymmetric_signcrypt.h"
#include "email/metadata_calls.h"
#include "email/signcrypt_config.h"
#include "email/signed_manifest.h"
#include "email_session_users.h"
#include "fuzz_seeds.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/email_test_user.h"

namespace jexobase::fuzz_seeds {

using namespace email_session_fuzz;
namespace metadata_test = jxmail::metadata_test;

namespace {

std::string input(Input kind, const std::string& rest) {
  return std::string(1, static_cast<char>(kind)) + rest;
}

// An index into one of the input's tables, as its byte.
template <typename Table>
char indexOf(const Table& table, const std::string& value) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == value) return static_cast<char>(i);
  }
  return 0;
}

std::string metadataInput(const std::string& kind, const std::string& owner,
                          const std::string& ciphertext) {
  return input(
      kMetadata,
      std::string{indexOf(kMetadataKinds, kind), indexOf(kMetadataOwners, owner)} + ciphertext);
}

}  // namespace

Seeds EmailSessionSeeds() {
  testing::SimulatedEmailUsers users = MakeUsers();
  Seeds seeds;

  const jxmail::EmailEntityWithSecrets signer = users.WithSecrets(kSigner);
  jxmail::ManifestEntry piece{std::vector<uint8_t>(32, 0x11), {}};
  piece.ciphertext_hash.fill(0xa1);
  const auto manifest = [&](const std::vector<std::string>& to, bool is_signed) {
    std::vector<jxmail::EmailEntity> recipients;
    for (const auto& address : to) recipients.push_back(users.Public(address));
    return jxmail::encrypt_maybe_sign_manifest(
        NormalizedJxmailAddress(kSigner), users.Entities(kSigner), is_signed ? &signer : nullptr,
        recipients, true, {piece}, kBccHeader, std::nullopt, 0);
  };
  seeds["manifest_signed"] = input(kManifest, manifest({kSigner, kRecipient}, true));
  seeds["manifest_unsigned"] = input(kManifest, manifest({kSigner, kRecipient}, false));
  seeds["manifest_without_a_box_for_bob"] = input(kManifest, manifest({kSigner, kOther}, true));
  seeds["manifest_unparsable"] = input(kManifest, "\xff\xff\xff");

  testing::EmailTestUser bob(testing::EmailTestUser::Options::For("bob", kRecipient));
  testing::EmailTestUser alice;
  testing::EmailTestUser carol(testing::EmailTestUser::Options::For("carol", kOther));
  for (testing::EmailTestUser* user : {&bob, &alice, &carol})
    users.InstallInto(*user->key_finder());
  metadata_test::MetadataCaller caller;
  const auto item = [&](testing::EmailTestUser& by, const std::string& kind,
                        const std::string& owner) {
    return metadataInput(kind, owner,
                         caller.encrypt(by, metadata_test::kindNamed(kind), owner, "Receipts"));
  };
  seeds["label_by_bob"] = item(bob, "label", kRecipient);
  seeds["signature_by_bob"] = item(bob, "signature", kRecipient);
  seeds["vacation_response_by_bob"] = item(bob, "vacation response", kRecipient);
  seeds["subject_by_alice"] = item(alice, "subject", kRecipient);
  // Carol holds no key of bob's address: she may not speak for him.
  seeds["label_by_carol"] = item(carol, "label", kRecipient);
  seeds["label_by_alice_for_herself"] = item(alice, "label", kSigner);
  seeds["label_by_the_server"] =
      metadataInput("label", kRecipient,
                    jxmail::asymmetric_encrypt_metadata(users.Public(kRecipient), nullptr,
                                                        users.Entities(kRecipient), "Spam",
                                                        jxmail::ServerLabelSigncryptConfig));
  // Made for alice's group, which bob is not in: no record of it is his.
  seeds["label_for_a_group_of_others"] = item(alice, "label", kGroup);

  const std::string alice_id = users.EntityID(kSigner).SerializeAsString();
  seeds["record_naming_alice"] = input(kVerifiedRecord, alice_id);
  seeds["record_acknowledged"] = input(kVerifiedRecord, "\x7e" + alice_id);
  seeds["record_naming_carol"] = input(kVerifiedRecord, users.EntityID(kOther).SerializeAsString());
  seeds["record_unparsable"] = input(kVerifiedRecord, "\xff");
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
