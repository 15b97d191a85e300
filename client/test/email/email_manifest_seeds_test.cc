// Writes the seeds of the manifest fuzzer (fuzz/corpus/email_manifest/) when
// JEXO_EMAIL_MANIFEST_FUZZ_SEEDS names a directory. The fuzzer
// knows the same simulated users: alice@example.com (seqno 7, ADN
// example.com) signs, bob@example.com receives, team@example.com is alice's
// group; the BCC header is "Bcc: carol@example.com".

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "email/email_entity.h"
#include "email/email_entity_with_secrets.h"
#include "email/manifest_entry.h"
#include "email/signed_manifest.h"
#include "email/test_manifest_builder.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kTeam = "team@example.com";
const std::string kVirtual = "nokeys@example.com";
const std::string kHeader = "Bcc: carol@example.com";

TEST(EmailManifestSeeds, WriteFuzzSeeds) {
  const char* dir = std::getenv("JEXO_EMAIL_MANIFEST_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set JEXO_EMAIL_MANIFEST_FUZZ_SEEDS to write the seeds";
  testing::SimulatedEmailUsers users;
  testing::SimulatedUser alice;
  alice.seqno = 7;
  alice.adn = "example.com";
  users.AddUser(kAlice, alice);
  users.AddUser(kBob);
  users.AddGroup(kTeam, {kAlice});
  users.AddVirtualUser(kVirtual);
  const EmailEntityWithSecrets signer = users.WithSecrets(kAlice);
  const std::vector<EmailEntity> recipients{users.Public(kAlice), users.Public(kBob),
                                            users.Public(kVirtual)};
  ManifestEntry piece{std::vector<uint8_t>(32, 0x11), {}};
  piece.ciphertext_hash.fill(0xa1);

  const auto make = [&](const std::string& sender, const EmailEntityWithSecrets* by) {
    return encrypt_maybe_sign_manifest(NormalizedJxmailAddress(sender), users.Entities(sender), by,
                                       recipients, true, {piece}, kHeader, std::nullopt, 0);
  };
  std::map<std::string, std::string> seeds;
  seeds["empty"] = "";
  seeds["signed"] = make(kAlice, &signer);
  seeds["signed_for_group"] = make(kTeam, &signer);
  seeds["unsigned"] = make(kAlice, nullptr);
  // Older versions, which creation never writes: the HMAC recipient
  // commitment of 20 and the signed one of 21, both with boxes in the older
  // cake form that bob and alice can open.
  const auto older = [&](uint64_t version) {
    manifest_test::TestManifestBuilder builder;
    builder.Version(version)
        .BccHeader(kHeader)
        .Recipients({manifest_test::OpenableBy(users.Public(kAlice)),
                     manifest_test::OpenableBy(users.Public(kBob))})
        .Entries({piece});
    return builder;
  };
  seeds["version_20"] =
      older(20).PasswordExpiration(3600).WithSecrets().Build().SerializeAsString();
  seeds["version_21"] = older(21).Build().SerializeAsString();
  seeds["version_21_unsigned"] = older(21).Unsigned().Build().SerializeAsString();
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace jexobase::jxmail
