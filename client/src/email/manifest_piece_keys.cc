#include "email/manifest_piece_keys.h"

#include <string>

#include "core/proto_parse.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::jxmail {

void wipe_piece_keys(email_crypto::Manifest& manifest) noexcept {
  for (auto& entry : *manifest.mutable_entries()) {
    jexobox::util::WipeString(entry.mutable_piece_key());
  }
}

email_crypto::Manifest parse_manifest_plaintext(const std::string& plaintext) {
  email_crypto::Manifest manifest;
  try {
    protoParseInto(plaintext, manifest);
  } catch (...) {
    wipe_piece_keys(manifest);
    throw;
  }
  return manifest;
}

WipedManifestEntries::~WipedManifestEntries() {
  for (auto& entry : entries_) {
    jexobox::util::wipe_bytes(entry.piece_key.data(), entry.piece_key.size());
  }
}

}  // namespace jexobase::jxmail
