#pragma once

// Turning the pieces of an outgoing message into the signed manifest that
// travels with it: the piece list encrypted under a fresh manifest key,
// that key boxed to every recipient key, each box bound to its recipient and
// signed by the sender's device, and a commitment to the BCC header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/entity_type.h"
#include "api/fingerprint_change.h"
#include "api/key_resolution_options.h"
#include "api/manifest_entry.h"
#include "email/i_email_key_finder.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"

namespace jexobase {
class Context;
namespace contacts {
class IContactStorage;
}
}  // namespace jexobase

namespace jexobase::jxmail {

struct SignedManifestResult {
  // The serialised ManifestCiphertextTransport; empty when fingerprints
  // changed.
  std::string manifest;
  std::vector<FingerprintChange> fingerprint_changes;
};

// Resolves the signer with secrets and every address, compares fingerprints
// with the contact records, then, when none changed, encrypts, signs and
// validates the manifest. A recipient the user verified counts as changed
// when it no longer resolves to the verified entity: left out, refused as
// server-readable or answered under another id.
// The sender may be a group or a mailbox the signer sends for. Addresses
// without entity are left out; a sender without one throws
// InternalEntityDoesNotExist.
SignedManifestResult CreateSignedManifest(
    const std::shared_ptr<Context>& ctx, IEmailKeyFinder* key_finder,
    const std::string& sender_address, const std::string& signer_address,
    const std::vector<std::string>& recipients, const std::vector<std::string>& bcc_recipients,
    const std::vector<ManifestEntry>& entries, const std::string& bcc_header,
    const KeyResolutionOptions& options, contacts::IContactStorage* contact_storage);

// The serialised transport for the resolved entities; a null signer makes an
// unsigned manifest. The result has passed validation at creation.
std::string encrypt_maybe_sign_manifest(
    const NormalizedJxmailAddress& sender_address, const std::vector<EmailEntity>& sender_entities,
    const EmailEntityWithSecrets* signer, const std::vector<EmailEntity>& all_entities,
    bool end_to_end, const std::vector<ManifestEntry>& entries, const std::string& bcc_header,
    const std::optional<email_crypto::ManifestCiphertextTransport_Secrets>& secrets,
    uint64_t password_expiration_seconds);

// Users and groups with signature chains.
bool entity_is_e2ee(EntityType type);

}  // namespace jexobase::jxmail
