#pragma once

// One encrypted piece of a test message, made the way a sender's object
// makes it, for tests that put pieces into manifests and read them back.

#include <string>
#include <vector>

#include "api/manifest_entry.h"

namespace jexobase::jxmail {

class IJxmail;

struct TestPiece {
  std::string plaintext;
  ManifestEntry entry;
  std::string ciphertext;
};

// Encrypted under a fresh key of its own.
TestPiece MakeTestPiece(std::string plaintext);
// Encrypted by the sender's own object; a test failure (and an empty piece)
// when it refuses.
TestPiece EncryptTestPiece(IJxmail& sender, std::string plaintext);
// The pieces' manifest entries, in order.
std::vector<ManifestEntry> EntriesOf(std::vector<TestPiece> const& pieces);

}  // namespace jexobase::jxmail
