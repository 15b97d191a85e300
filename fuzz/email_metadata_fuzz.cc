// An encrypted metadata item as it arrives from storage: its claimed signer
// read, opened by a key holder of its owner as a label signed by a known
// user and as a label the server wrote, and compared against the owner's
// key holders. Refusing an item by throwing a library exception is an
// expected outcome; a crash, a sanitizer report or anything thrown that is
// no std::exception is a finding.
//
// The owner, reader and signer are simulated users whose keys follow from
// their addresses; the seeds in fuzz/corpus/email_metadata/ are made for the
// same users (EmailMetadataSeeds in fuzz/seeds/).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/proto_parse.h"
#include "email/asymmetric_signcrypt.h"
#include "email/delegation_group_keying.h"
#include "email/metadata_signer.h"
#include "email/signcrypt_config.h"
#include "email_crypto/signcrypt.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "support/simulated_email_users.h"

namespace {

using namespace jexobase;
using jxmail::EmailEntity;
using jxmail::EmailEntityWithSecrets;

const std::string kSigner = "alice@example.com";
const std::string kReader = "bob@example.com";
// The owner: a group of the two.
const std::string kOwner = "team@example.com";

testing::SimulatedEmailUsers MakeUsers() {
  testing::SimulatedEmailUsers users;
  users.AddUser(kSigner);
  users.AddUser(kReader);
  users.AddGroup(kOwner, {kSigner, kReader});
  return users;
}

// Who takes part, built once: making the simulated keys is slow.
struct Directory {
  testing::SimulatedEmailUsers users = MakeUsers();
  EmailEntity owner = users.Public(kOwner);
  std::vector<EmailEntity> key_holders = users.Entities(kOwner);
  EmailEntity signer = users.Public(kSigner);
  EmailEntityWithSecrets reader = users.WithSecrets(kReader);
};

template <typename Operation>
void attempt(Operation operation) {
  try {
    operation();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Directory directory;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  attempt([&] {
    const auto transport =
        protoParseFromString<email_crypto::AsymmetricSigncryptCiphertextTransport>(bytes);
    attempt([&] { jxmail::extract_metadata_signer(transport); });
    attempt([&] {
      jxmail::asymmetric_decrypt_metadata(directory.owner, &directory.signer, &directory.reader,
                                          transport, jxmail::LabelSigncryptConfig);
    });
    attempt([&] {
      jxmail::asymmetric_decrypt_metadata(directory.owner, nullptr, &directory.reader, transport,
                                          jxmail::ServerLabelSigncryptConfig);
    });
    jxmail::delegation_group_is_keyed_correctly(transport, directory.key_holders);
  });
  return 0;
}
