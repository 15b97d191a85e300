// Writes the seeds of the metadata fuzzer (fuzz/corpus/email_metadata/) when
// JEXO_EMAIL_METADATA_FUZZ_SEEDS names a directory. The fuzzer knows the
// same simulated users: alice@example.com signs, bob@example.com reads, and
// team@example.com, the group of the two, owns the items.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "email/asymmetric_signcrypt.h"
#include "email/metadata_calls.h"
#include "email/signcrypt_config.h"
#include "support/email_test_user.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail {
namespace {

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kTeam = "team@example.com";

TEST(EmailMetadataSeeds, WriteFuzzSeeds) {
  const char* dir = std::getenv("JEXO_EMAIL_METADATA_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set JEXO_EMAIL_METADATA_FUZZ_SEEDS to write the seeds";
  testing::SimulatedEmailUsers users;
  users.AddUser(kAlice);
  users.AddUser(kBob);
  users.AddGroup(kTeam, {kAlice, kBob});
  testing::EmailTestUser alice;
  users.InstallInto(*alice.key_finder());

  std::map<std::string, std::string> seeds;
  seeds["empty"] = "";
  seeds["label"] = metadata_test::MetadataCaller().encrypt(alice, metadata_test::kindNamed("label"),
                                                           kTeam, "Receipts");
  // Written by the server: no signer, each record signed with its own
  // derived key.
  seeds["server_label"] = asymmetric_encrypt_metadata(
      users.Public(kTeam), nullptr, users.Entities(kTeam), "Spam", ServerLabelSigncryptConfig);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace jexobase::jxmail
