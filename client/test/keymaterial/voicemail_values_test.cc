// The voicemail value types other subsystems build: the entity id message,
// the seed slot of one key generation, and what the shipped library exports
// of them.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/basic_user_device_info.h"
#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/voicemail/key_type.h"
#include "keymaterial/voicemail/seed.h"
#include "support/shared_library_path.h"
#include "voicemail_proto/voicemail_entity_id.pb.h"
#include "zududur/cpp/key_access_error.h"
#include "zududur/cpp/woof/woof_disabled_exception.h"
#include "zududur/cpp/woof/woof_hasher.h"

namespace jexobase::voicemail {
namespace {

// The three fields get different values, so a field read under another's number would give a wrong
// result in the tests below.
voicemail_proto::VoicemailEntityID sampleID() {
  voicemail_proto::VoicemailEntityID id;
  id.set_id("alice");
  id.mutable_cloud_id()->set_id(7);
  id.set_entity_type(1);
  return id;
}

// Filled "the same way" as the e-mail entity id, the two messages must agree
// on the wire field by field.
TEST(VoicemailEntityIDTest, IsNumberedAsTheEmailEntityID) {
  email_crypto::EntityID email;
  // The voicemail bytes are parsed as the email message. Comparing fields and then the serialized
  // bytes catches a value that ended up among the unknown fields, which parsing alone would
  // accept.
  ASSERT_TRUE(email.ParseFromString(sampleID().SerializeAsString()));
  EXPECT_EQ(email.id(), "alice");
  EXPECT_EQ(email.cloud_id().id(), 7u);
  EXPECT_EQ(email.entity_type(), 1u);
  EXPECT_EQ(email.SerializeAsString(), sampleID().SerializeAsString());
  EXPECT_EQ(sampleID().GetTypeName(), "voicemail_proto.VoicemailEntityID");
}

TEST(VoicemailEntityIDTest, KeepsUnknownFieldsThroughARoundTrip) {
  // Field 9 (varint 5) and field 10 (bytes "xy"), unknown to the schema.
  const std::string unknown = std::string("\x48\x05\x52\x02xy", 6);
  // A tag is the field number times 8 plus the wire type: 0x48 is field 9 as a varint, and 0x52 is
  // field 10 with a length, here 2. They are appended at the end because the check compares whole
  // byte strings, with the unknown fields written after the known ones.
  const std::string wire = sampleID().SerializeAsString() + unknown;
  voicemail_proto::VoicemailEntityID parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.id(), "alice");
  EXPECT_EQ(parsed.SerializeAsString(), wire);
}

// An empty message is refused just like a filled one, so the refusal does not hinge on the
// content.
TEST(VoicemailEntityIDTest, HasNoWoofForm) {
  for (const voicemail_proto::VoicemailEntityID& id :
       {voicemail_proto::VoicemailEntityID(), sampleID()}) {
    woof::WoofHasher hasher;
    // The hasher is set up as a SHA-256 state first, so the call gets valid input and the
    // exception can be put down to the message type.
    SHA256_Init(&hasher);
    try {
      id.WoofHashInner(hasher);
      // Without this line a call that returned normally would let the test pass.
      ADD_FAILURE() << "hashed";
    } catch (const woof::WoofDisabledException& e) {
      EXPECT_STREQ(e.what(), "WOOF disabled for message: voicemail_proto.VoicemailEntityID");
    }
  }
}

TEST(VoicemailSeedTest, AKeyAccessErrorIsRethrownUnchanged) {
  jexobox::encryption::asymmetric::PublicKey key{};
  key.fill(0x5a);
  // An approver is filled in because the list travels inside the error and must come out again
  // with it.
  BasicUserDeviceInfo approver;
  approver.name = "phone";
  const KeyAccessError error(KeyAccessErrorType::NEEDS_APPROVAL, 3, key, {approver});
  const Seed seed(error, 3, KeyType::PER_USER_VOICEMAIL_SEED);
  EXPECT_EQ(seed.get_generation(), 3u);
  EXPECT_EQ(seed.get_key_type(), KeyType::PER_USER_VOICEMAIL_SEED);
  // The second attempt shows that throwing does not use up the stored error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      seed.get_seed_or_throw();
      ADD_FAILURE() << "a seed came back";
    } catch (const KeyAccessError& thrown) {
      // The fields are compared one by one, so an error rebuilt from its code and message alone
      // would be caught by the lost generation, key or approvers.
      EXPECT_EQ(thrown.get_error_code(), error.get_error_code());
      EXPECT_EQ(thrown.get_error_msg(), error.get_error_msg());
      EXPECT_EQ(thrown.get_ext_code(), error.get_ext_code());
      EXPECT_EQ(thrown.get_info(), error.get_info());
      EXPECT_EQ(thrown.get_key_generation(), 3u);
      EXPECT_EQ(thrown.get_public_key(), key);
      ASSERT_EQ(thrown.get_approvers().size(), 1u);
      EXPECT_EQ(thrown.get_approvers()[0].name, "phone");
    }
  }
}

// The counterpart of the error case: a slot filled with a seed returns the same bytes and does not
// throw.
TEST(VoicemailSeedTest, ASeedIsHandedBack) {
  jexobox::encryption::symmetric::SecretKey bytes{};
  bytes.fill(0x11);
  const Seed seed(SecretKeySeedBase(bytes), 2, KeyType::PER_USER_VOICEMAIL_SEED);
  EXPECT_EQ(seed.get_seed_or_throw().Seed(), bytes);
  EXPECT_EQ(seed.get_generation(), 2u);
}

// Hosts and test programs outside the library build reach these from the
// shipped library.
TEST(VoicemailExportTest, SharedLibraryExportsTheDestroyerAndTheSchema) {
  // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
  // not at a later call. RTLD_LOCAL keeps its symbols from serving other libraries loaded later.
  void* lib = dlopen(testing::SharedLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // dlsym looks up the linker's names, so they are written mangled. A change of namespace or
  // parameter type changes the name and fails this test even where the sources still compile.
  for (const char* symbol : {
           "_ZN8jexobase16DestroyVoicemailEPNS_9voicemail10IVoicemailE",
           "_ZN15voicemail_proto17VoicemailEntityIDC1ERKS0_",
           "_ZN15voicemail_proto17VoicemailEntityID5ClearEv",
       }) {
    EXPECT_NE(dlsym(lib, symbol), nullptr) << symbol;
  }
  dlclose(lib);
}

}  // namespace
}  // namespace jexobase::voicemail
