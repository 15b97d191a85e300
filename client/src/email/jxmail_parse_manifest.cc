/*
 * Reads a manifest's password expiration without any key lookup, running the parse inside
 * runWithCatch.
 */
#include <string>

#include "core/entry_call.h"
#include "core/proto_parse.h"
#include "core/run_with_catch.h"
#include "email/jxmail.h"
#include "email_crypto/manifest.pb.h"

namespace jexobase::jxmail {

ErrorOrResult<ManifestTransport> Jxmail::ParseManifest(std::string const& manifest) {
  const EntryCall call(lifecycle());
  return runWithCatch<ManifestTransport>("ParseManifest", [&manifest] {
    ManifestTransport transport;
    // This is the one field carried over; the parsed message is a temporary and is gone after this
    // statement.
    transport.password_expiration_seconds =
        protoParseFromString<email_crypto::ManifestCiphertextTransport>(manifest)
            .password_expiration_seconds();
    return ErrorOrResult<ManifestTransport>(transport);
  });
}

}  // namespace jexobase::jxmail
