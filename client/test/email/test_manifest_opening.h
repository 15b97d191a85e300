#pragma once

// Opening test-built manifests the way a reader does: bob@example.com is a
// simulated end-to-end user who can open the boxes made for him, alice the
// builder's signer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "api/key_validity.h"
#include "email/piece_decrypter.h"
#include "email/test_manifest_builder.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "support/simulated_email_users.h"

namespace jexobase::jxmail::manifest_test {

inline constexpr const char* kReader = "bob@example.com";
inline constexpr const char* kSigner = "alice@example.com";

// bob (ADN example.com) and nobody else.
testing::SimulatedEmailUsers Readers();

// How a message is read; by default bob's incoming copy, checked against the
// builder's own signer and sender resolution.
struct Reading {
  MailboxType mailbox = MailboxType::INCOMING;
  // The From address's resolution; absent: what the builder's users say of
  // the sender, or nothing when they do not know it.
  std::optional<std::vector<EmailEntity>> sender_entities = std::nullopt;
  // The signer a key lookup returned; absent: the builder's, when the
  // transport is signed.
  std::optional<EmailEntity> signer = std::nullopt;
};

std::unique_ptr<PieceDecrypter> Open(const TestManifestBuilder& builder,
                                     const email_crypto::ManifestCiphertextTransport& transport,
                                     const EmailEntityWithSecrets& reader,
                                     const Reading& reading = {});

// The builder's signer as a key lookup may answer for it: under the
// builder's kid it has `key` with `validity`, and its ADN is `adn`.
EmailEntity SignerWithKey(const TestManifestBuilder& builder,
                          const jexobox::signing::PublicKey& key, KeyValidity validity,
                          const std::string& adn = "example.com");

}  // namespace jexobase::jxmail::manifest_test
