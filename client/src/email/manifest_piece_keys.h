#pragma once

// The piece keys a manifest carries are secrets: whoever holds them in a
// message or a list wipes them before the memory goes back to the heap.

#include <string>
#include <utility>
#include <vector>

#include "api/manifest_entry.h"
#include "email_crypto/manifest.pb.h"

namespace jexobase::jxmail {

// Wipes every piece key of the manifest's entries.
void wipe_piece_keys(email_crypto::Manifest& manifest) noexcept;

// Wipes the manifest's piece keys when it goes out of scope.
struct ManifestPieceKeysWiper {
  email_crypto::Manifest* manifest;
  ~ManifestPieceKeysWiper() { wipe_piece_keys(*manifest); }
};

// The manifest, parsed from its decrypted bytes; a message that fails to
// parse partway is wiped before it goes. Throws as protoParseFromString.
email_crypto::Manifest parse_manifest_plaintext(const std::string& plaintext);

// A copy of a message's entries that wipes its piece keys when it goes, for
// work that outlives the caller's list. Not copyable: share it instead.
class WipedManifestEntries {
 public:
  explicit WipedManifestEntries(std::vector<ManifestEntry> entries)
      : entries_(std::move(entries)) {}
  WipedManifestEntries(const WipedManifestEntries&) = delete;
  WipedManifestEntries& operator=(const WipedManifestEntries&) = delete;
  ~WipedManifestEntries();

  const std::vector<ManifestEntry>& get() const { return entries_; }

 private:
  std::vector<ManifestEntry> entries_;
};

}  // namespace jexobase::jxmail
