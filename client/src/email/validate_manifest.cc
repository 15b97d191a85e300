#include "email/validate_manifest.h"

#include <array>
#include <optional>
#include <set>

#include "core/check_size.h"
#include "core/client_exception.h"
#include "core/current_manifest_version.h"
#include "core/enum_names.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/protocol_constants.h"
#include "email/entity_lookups.h"
#include "email/manifest_associated_data.h"
#include "email/recipient_box_cmp.h"
#include "email/recipient_sigchain_access_token.h"
#include "keymaterial/email/email_names.h"
#include "keymaterial/email/key_type.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {

namespace {

using Box = email_crypto::RecipientBoxes_RecipientBox;
using Transport = email_crypto::ManifestCiphertextTransport;

constexpr int kMalformedManifest = 13001;
constexpr int kManifestVersionTooOld = 16;
constexpr int kUnrecognizedManifestVersion = 13003;
constexpr uint64_t kOldestDecryptableVersion = 20;
constexpr uint64_t kOldestDoctorableVersion = 22;
constexpr uint64_t kFirstSignedCommitmentVersion = 21;
constexpr uint32_t kFirstUnknownEntityType = 9;
constexpr std::size_t kEncodedKeySize = 34;
constexpr std::size_t kHashSize = 32;
constexpr uint64_t kMinPasswordExpirationSeconds = 3600;
constexpr uint64_t kMaxPasswordExpirationSeconds = 2592000;

[[noreturn]] void fail(const std::string& text) {
  throw ClientException(kMalformedManifest, "validate_manifest: " + text, EXT_CODE_NONE);
}

jexobox::encryption::asymmetric::PublicKey encryption_key_from(const std::string& bytes) {
  jexobox::encryption::asymmetric::PublicKey key;
  jexobox::util::check_length_and_copy(key, bytes, "from_string: PublicKey k");
  return key;
}

bool is_e2e(uint32_t entity_type) {
  return entity_type == static_cast<uint32_t>(EntityType::E2E_USER) ||
         entity_type == static_cast<uint32_t>(EntityType::E2E_GROUP);
}

bool has_public_key(const Box& box) { return !box.recipient_public_encryption_key().key().empty(); }

// A copy the sender (or a delegate) writes or opens: whatever folder the
// mail server filed it in, its recipient boxes are what the sender's
// commitments speak for.
bool senders_copy(const NormalizedJxmailAddress& sender,
                  const std::vector<EmailEntity>& sender_entities, const EmailEntity* signer,
                  const NormalizedJxmailAddress& reader, ManifestValidationPoint point) {
  if (signer == nullptr) return false;
  return point != ManifestValidationPoint::DECRYPT ||
         is_entity_or_delegate_of(reader, sender, sender_entities);
}

void check_version(uint64_t version, ManifestValidationPoint point) {
  const uint64_t floor = get_min_manifest_version(point);
  if (version < floor) {
    throw ClientException(kManifestVersionTooOld,
                          "validate_manifest: mail received with manifest version too old: " +
                              std::to_string(version) + ", min version " + std::to_string(floor) +
                              " in validation point " + to_string(point),
                          EXT_CODE_NONE);
  }
  if (version > get_current_manifest_version()) {
    throw ClientException(
        kUnrecognizedManifestVersion,
        "validate_manifest: unrecognized manifest version: " + std::to_string(version),
        EXT_CODE_NONE);
  }
}

void check_signer(const Transport& transport, const NormalizedJxmailAddress& sender,
                  const std::vector<EmailEntity>& sender_entities, const EmailEntity& signer,
                  ManifestValidationPoint point) {
  const email_crypto::EntityID& claimed_id = transport.signer_id();
  const email_crypto::EntityID expected_id = signer.get_entity_id();
  check_nonempty(claimed_id.id(), "signer ID in signed email");
  if (claimed_id.id() != expected_id.id()) {
    fail("manifest signer entity ID does not match provided signer");
  }
  if (claimed_id.entity_type() >= kFirstUnknownEntityType) {
    fail("Unrecognized signer entity type: " + std::to_string(claimed_id.entity_type()));
  }
  if (claimed_id.entity_type() == static_cast<uint32_t>(EntityType::EXTERNAL)) {
    fail("Signer entity type must not be external");
  }
  if (claimed_id.entity_type() != expected_id.entity_type()) {
    fail("manifest singer entity type does not match provided signer");
  }
  const uint32_t key_type = transport.signer_kid().kid().key_type();
  if (key_type != static_cast<uint32_t>(KeyType::DEVICE)) {
    fail("Only DEVICE keys are currently supported for signer, found key of type " +
         to_string(static_cast<KeyType>(key_type)));
  }
  const NormalizedJxmailAddress signer_address = signer.get_email_address();
  check_nonempty(transport.signer_email_address().email(), "signer email address");
  if (transport.signer_email_address().email() != signer_address.ToString()) {
    fail("manifest signer email address does not match provided signer");
  }
  const NormalizedJxmailAddress claimed_sender = extract_sender_email(transport);
  check_nonempty(claimed_sender.ToString(), "sender email address");
  if (claimed_sender != sender)
    fail("manifest sender email address does not match provided sender");
  check_size(transport.public_signing_key().key(), kEncodedKeySize, "public signing key");
  // Any member of a group may send in its name; other senders sign only
  // through their delegates.
  const bool group_sender = !sender_entities.empty() &&
                            sender_entities.front().get_entity_type() == EntityType::E2E_GROUP;
  if (!group_sender && !is_entity_or_delegate_of(signer_address, sender, sender_entities)) {
    fail(to_string(point) + " signer: " + signer_address.ToString() +
         " is not a current delegate member for: " + sender.ToString());
  }
}

void check_unsigned(const Transport& transport) {
  if (transport.has_signer_id()) fail("signer ID should not be present on unsigned mail");
  if (transport.has_public_signing_key()) {
    fail("public signing key should not be present on unsigned mail");
  }
  if (transport.has_signer_kid()) fail("signing kid should not be present on unsigned mail");
  if (transport.has_signer_email_address()) {
    fail("signer email should not be present on unsigned mail");
  }
  if (transport.has_sender_email_address()) {
    fail("sender email should not be present on unsigned mail");
  }
}

// What every box of the manifest shares in its associated data.
struct BoxBinding {
  const NormalizedJxmailAddress& sender;
  const NormalizedJxmailAddress& reader;
  const EmailEntity* signer;
  std::optional<jexobox::signing::PublicKey> signing_key;
  jexobox::encryption::asymmetric::PublicKey ephemeral_key;
  std::array<uint8_t, 32> ciphertext_hash;
  ManifestValidationPoint point;
};

void check_box_content(const Box& box, bool is_reader, const BoxBinding& binding) {
  const uint32_t type = box.recipient_id().entity_type();
  const bool may_be_empty = (binding.point == ManifestValidationPoint::DECRYPT && !is_reader) ||
                            type == static_cast<uint32_t>(EntityType::VIRTUAL_USER) ||
                            !has_public_key(box);
  if (box.sealed_key_box().empty() && may_be_empty) return;
  check_nonempty(box.sealed_key_box(), "key box");
  check_size(box.recipient_public_encryption_key().key(), kEncodedKeySize,
             "box recipient public key");
  if (binding.signing_key) {
    // A reader checks only its own token: the others are not its to vouch for.
    if (is_e2e(type) && (is_reader || binding.point != ManifestValidationPoint::DECRYPT)) {
      verify_recipient_sigchain_access_token(*binding.signing_key,
                                             box.recipient_sigchain_access_token());
    }
  } else {
    check_size(box.recipient_sigchain_access_token().signature().sig(), 0,
               "box recipient sigchain access token");
  }
}

// The box's associated data, or nothing for a box without a key.
std::optional<std::array<uint8_t, 32>> check_box(
    const Transport& transport, const Box& box, const BoxBinding& binding,
    const std::optional<email_crypto::RecipientSigMaterialTransport>& sigmat_xport) {
  check_nonempty(box.recipient_id().id(), "box recipient ID");
  if (box.recipient_id().entity_type() >= kFirstUnknownEntityType) {
    throw ClientException(kMalformedManifest,
                          "validate_box: Unrecognized recipient entity type: " +
                              std::to_string(box.recipient_id().entity_type()),
                          EXT_CODE_NONE);
  }
  check_nonempty(box.recipient_email_address().email(), "box recipient email");
  const NormalizedJxmailAddress recipient(box.recipient_email_address().email());
  check_box_content(box, recipient == binding.reader, binding);
  if (!binding.signing_key || !has_public_key(box)) return std::nullopt;
  return assemble_associated_data(
      binding.sender, transport.signer_id(), transport.signer_kid(), binding.signing_key,
      binding.signer->get_email_address(), binding.ephemeral_key, box.recipient_id(),
      box.recipient_encryption_kid(),
      encryption_key_from(box.recipient_public_encryption_key().key()), recipient,
      binding.ciphertext_hash, protoBytesToHash(transport.bcc_commitment().hash()),
      transport.manifest_version(), transport.jtt_root(), sigmat_xport);
}

email_crypto::RecipientCommitmentSigMaterial check_boxes(const Transport& transport,
                                                         const BoxBinding& binding) {
  // Of boxes sharing an address only the first counts, so a repeated box can
  // never add a second entry to the commitment.
  auto by_address = [](const Box* a, const Box* b) { return RecipientBoxCmp()(*a, *b); };
  std::set<const Box*, decltype(by_address)> boxes(by_address);
  for (const Box& box : transport.recipient_boxes().boxes()) boxes.insert(&box);
  std::optional<email_crypto::RecipientSigMaterialTransport> sigmat_xport;
  if (transport.has_recipient_sigmat_xport()) sigmat_xport = transport.recipient_sigmat_xport();

  email_crypto::RecipientCommitmentSigMaterial material;
  for (const Box* box : boxes) {
    if (auto ad = check_box(transport, *box, binding, sigmat_xport)) {
      material.add_recipient_commitments()->set_hash(containerToProtoBytes(*ad));
    }
  }
  return material;
}

void check_commitments(const Transport& transport, const std::string& bcc_header,
                       const email_crypto::RecipientCommitmentSigMaterial& material,
                       const EmailEntity& signer) {
  check_nonempty(transport.bcc_commitment_key(), "BCC commitment key");
  const std::string& sent = transport.bcc_commitment().hash();
  const std::array<uint8_t, 32> computed =
      jexobox::sha256::hmac_sha256(protoBytesToBytes(transport.bcc_commitment_key()), bcc_header);
  // The header names the blind-copy recipients: only its length may be told.
  if (!crypto_utils::ConstantEqual(containerToProtoBytes(computed), sent)) {
    fail("BCC commitment: " + hexEncodeUnchecked(sent) + " does not match BCC header of " +
         std::to_string(bcc_header.size()) + " bytes");
  }

  const std::array<uint8_t, 32> commitment_hash = WoofDigest(material);
  if (transport.manifest_version() < kFirstSignedCommitmentVersion) {
    check_nonempty(transport.recipient_commitment_key(), "recipient commitment key");
    const std::array<uint8_t, 32> mac = jexobox::sha256::hmac_sha256(
        protoBytesToBytes(transport.recipient_commitment_key()),
        std::vector<uint8_t>(commitment_hash.begin(), commitment_hash.end()));
    if (!crypto_utils::ConstantEqual(containerToProtoBytes(mac),
                                     transport.recipient_commitment().hash())) {
      fail("computed recipient commitment mismatch");
    }
    return;
  }
  check_size(transport.recipient_commitment().hash(), 0, "recipient commitment");
  check_size(transport.recipient_commitment_key(), 0, "recipient commitment key");
  jexobox::signing::DetachedSig signature;
  jexobox::util::check_length_and_copy(signature, transport.recipient_commitment_signature().sig(),
                                       "from_string: DetachedSig k");
  const DeviceSigningPublicKey key =
      signer.get_signing_key_by_kid(transport.signer_kid(), SignerRequirement::ANY);
  SigningKeyVerifyingOnly(key.get_public_key())
      .Verify(CtxClientSigRecipientCommitment, commitment_hash, signature);
}

void check_password_expiration(uint64_t seconds) {
  if (seconds == 0) return;
  if (seconds < kMinPasswordExpirationSeconds) {
    throw ClientException(1,
                          "validate_manifest: password expiration seconds (" +
                              std::to_string(seconds) + "s) below minimum (" +
                              std::to_string(kMinPasswordExpirationSeconds) + "s)",
                          EXT_CODE_NONE);
  }
  if (seconds > kMaxPasswordExpirationSeconds) {
    throw ClientException(1,
                          "validate_manifest: password expiration seconds (" +
                              std::to_string(seconds) + "s) above maximum (" +
                              std::to_string(kMaxPasswordExpirationSeconds) + "s)",
                          EXT_CODE_NONE);
  }
}

}  // namespace

uint64_t get_min_manifest_version(ManifestValidationPoint point) {
  switch (point) {
    case ManifestValidationPoint::DECRYPT:
      return kOldestDecryptableVersion;
    case ManifestValidationPoint::DOCTOR:
      return kOldestDoctorableVersion;
    case ManifestValidationPoint::CREATE_MANIFEST:
      return get_current_manifest_version();
  }
  throw ClientException(kMalformedManifest,
                        std::string(__func__) + ": invalid validation point: " + to_string(point),
                        EXT_CODE_NONE);
}

void check_nonempty(const std::string& value, const std::string& name) {
  if (value.empty()) {
    throw ClientException(kMalformedManifest,
                          std::string(__func__) + ": " + name + " may not be empty", EXT_CODE_NONE);
  }
}

bool manifest_is_signed(const Transport& transport) {
  return !transport.signer_kid().device_id().empty();
}

NormalizedJxmailAddress extract_sender_email(const Transport& transport) {
  const std::string& sender = transport.sender_email_address().email();
  return NormalizedJxmailAddress(sender.empty() ? transport.signer_email_address().email()
                                                : sender);
}

EmailEntity extract_untrusted_signer(const Transport& transport) {
  jexobox::signing::PublicKey key;
  jexobox::util::check_length_and_copy(key, transport.public_signing_key().key(),
                                       "from_string: PublicKey k");
  const email_crypto::SigningKID& kid = transport.signer_kid();
  const DeviceSigningPublicKey signing_key(JBDeviceID(kid.device_id()), kid.kid().generation(), key,
                                           KeyValidity::CURRENT);
  return EmailEntity(NormalizedJxmailAddress(transport.signer_email_address().email()),
                     transport.signer_id(), std::nullopt, {signing_key},
                     transport.signer_snapshot().user_sigchain_seqno().seqno(),
                     transport.signer_snapshot().adn().domain(), FPSigchainTails());
}

RecipientCheck validate_manifest(const Transport& transport, const std::string& bcc_header,
                                 const NormalizedJxmailAddress& sender,
                                 const std::vector<EmailEntity>& sender_entities,
                                 const EmailEntity* signer, const NormalizedJxmailAddress& reader,
                                 ManifestValidationPoint point, MailboxType mailbox) {
  const bool own_copy = senders_copy(sender, sender_entities, signer, reader, point);
  // The commitments are checked on a sender's copy only: a recipient of
  // incoming mail was never meant to see the BCC list.
  const bool bcc_check =
      own_copy && !(point == ManifestValidationPoint::DECRYPT && mailbox == MailboxType::INCOMING);
  check_version(transport.manifest_version(), point);
  if (signer != nullptr) {
    check_signer(transport, sender, sender_entities, *signer, point);
  } else {
    check_unsigned(transport);
  }

  check_size(transport.ephemeral_sender_public_encryption_key().key(), kEncodedKeySize,
             "sender ephemeral public encryption key");
  const jexobox::encryption::asymmetric::PublicKey ephemeral_key =
      encryption_key_from(transport.ephemeral_sender_public_encryption_key().key());
  std::optional<jexobox::signing::PublicKey> signing_key;
  if (signer != nullptr) {
    signing_key = signer->get_signing_key_by_kid(transport.signer_kid(), SignerRequirement::ANY)
                      .get_public_key();
  }
  const BoxBinding binding{sender,        reader,
                           signer,        signing_key,
                           ephemeral_key, jexobox::sha256::sha256(transport.manifest_ciphertext()),
                           point};

  const email_crypto::RecipientCommitmentSigMaterial material = check_boxes(transport, binding);
  check_nonempty(transport.manifest_ciphertext(), "ciphertext");
  if (bcc_check) {
    check_commitments(transport, bcc_header, material, *signer);
  } else if (signer != nullptr) {
    check_size(transport.bcc_commitment().hash(), kHashSize, "BCC commitment hash");
  }
  check_password_expiration(transport.password_expiration_seconds());
  // The sender's copy is BOUND only by a signed commitment that was checked.
  // Below it the storer recomputes the commitment, and filed in the inbox the
  // copy's commitments are not checked: filing it there must not make it
  // stronger than as sent.
  if (!own_copy) return RecipientCheck::UNCHECKED;
  return bcc_check && transport.manifest_version() >= kFirstSignedCommitmentVersion
             ? RecipientCheck::BOUND
             : RecipientCheck::UNBOUND;
}

}  // namespace jexobase::jxmail
