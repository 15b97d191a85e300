// The metadata fuzzer's seeds. The fuzzer knows the same simulated users:
// alice@example.com signs, bob@example.com reads, and team@example.com, the
// group of the two, owns the items.

#include <string>

#include "email/asymmetric_signcrypt.h"
#include "email/metadata_calls.h"
#include "email/signcrypt_config.h"
#include "fuzz_seeds.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"

namespace jexobase::fuzz_seeds {

namespace metadata_test = jxmail::metadata_test;

Seeds EmailMetadataSeeds() {
  const std::string team = "team@example.com";
  testing::SimulatedEmailUsers users;
  users.AddUser("alice@example.com");
  users.AddUser("bob@example.com");
  users.AddGroup(team, {"alice@example.com", "bob@example.com"});
  testing::EmailTestUser alice;
  users.InstallInto(*alice.key_finder());

  Seeds seeds;
  seeds["empty"] = "";
  seeds["label"] = metadata_test::MetadataCaller().encrypt(alice, metadata_test::kindNamed("label"),
                                                           team, "Receipts");
  // Written by the server: no signer, each record signed with its own
  // derived key.
  seeds["server_label"] =
      jxmail::asymmetric_encrypt_metadata(users.Public(team), nullptr, users.Entities(team), "Spam",
                                          jxmail::ServerLabelSigncryptConfig);
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
