// A message's manifest key is a secret of its reader once the reader's box
// opens: whether the box then parses, carries the signature it must, or is
// signed by a forger, no block freed on the way still holds the key.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "email/piece_decrypter.h"
#include "email/test_manifest_builder.h"
#include "email/test_manifest_opening.h"
#include "support/freed_memory_watch.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail::manifest_test {
namespace {

using testing_util::FreedMemoryWatch;

TEST(EmailFreedSecretsTest, AnOpenedBoxLeavesNoManifestKeyWhateverFollows) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  // A field that claims more bytes than follow: the box's key is parsed
  // before the parse fails.
  const std::string cut_field("\x0a\x7f", 2);
  struct Case {
    const char* name;
    std::function<void(TestManifestBuilder&)> shape;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a box that opens", [](TestManifestBuilder&) {}, true},
      {"a key box that fails to parse after its key",
       [&](TestManifestBuilder& b) { b.TrailingKeyBoxBytes(cut_field); }, false},
      {"an older cake-sealed key box that fails to parse after its key",
       [&](TestManifestBuilder& b) { b.Version(21).TrailingKeyBoxBytes(cut_field); }, false},
      {"a key box without the signature a signed manifest needs",
       [](TestManifestBuilder& b) { b.KeyBoxSignature(false); }, false},
      {"a key box signed by a forger",
       [](TestManifestBuilder& b) { b.ForgedBoxSignature(SigningKeyPair::KeyGen()); }, false},
  };
  const testing::SimulatedEmailUsers readers = Readers();
  const EmailEntityWithSecrets bob = readers.WithSecrets(kReader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cake_aes::Key key = cake_aes::generate_key();
    TestManifestBuilder builder;
    builder.Recipients({OpenableBy(readers.Public(kReader))}).ManifestKey(key);
    c.shape(builder);
    const std::string transport = builder.Build().SerializeAsString();
    const std::vector<std::vector<uint8_t>> patterns{{key.begin(), key.end()}};
    const FreedMemoryWatch watch(patterns);
    bool opened = false;
    try {
      opened =
          CreatePieceDecrypter(transport, builder.SenderAddress(),
                               builder.Users().Entities(kSigner), builder.Signer(), bob,
                               builder.Header(), DecryptOptions{MailboxType::INCOMING}) != nullptr;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase::jxmail::manifest_test
