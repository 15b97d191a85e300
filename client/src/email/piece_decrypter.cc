#include "email/piece_decrypter.h"

#include <algorithm>
#include <gsl/util>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/client_exception.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "email/cake_key.h"
#include "email/manifest_associated_data.h"
#include "email/manifest_piece_keys.h"
#include "email/manifest_validation_point.h"
#include "email/piece_opening.h"
#include "email/signed_manifest.h"
#include "email/unbox_shared_key_cake.h"
#include "email/validate_manifest.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::jxmail {
namespace {

using Box = email_crypto::RecipientBoxes_RecipientBox;
using Transport = email_crypto::ManifestCiphertextTransport;

constexpr auto kExtCorrupt = static_cast<InternalErrorExtendedCode>(51);
constexpr auto kExtNoMatchingBox = static_cast<InternalErrorExtendedCode>(166);
constexpr int kNoMatchingBox = 50006;
constexpr uint64_t kFirstSharedKeyBoxVersion = 22;

[[noreturn]] void fail(const std::string& operation, const std::string& text) {
  throw ClientException(1, operation + ": " + text, kExtCorrupt);
}

gsl::span<const uint8_t> bytes_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

jexobox::encryption::asymmetric::PublicKey encryption_key_from(const std::string& bytes) {
  jexobox::encryption::asymmetric::PublicKey key;
  jexobox::util::check_length_and_copy(key, bytes, "from_string: PublicKey k");
  return key;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// What the opening knows of the signer of a signed message.
struct SignerFacts {
  DeviceSigningPublicKey key;
  NormalizedJxmailAddress address;
  EntityResolution claimed;
  EntityResolution current;
};

SignerFacts signer_facts(const Transport& transport, const EmailEntity& signer) {
  // Any key the signer ever had under that kid opens the message; how far it
  // is still trusted reaches the verdict through its validity.
  return SignerFacts{signer.get_signing_key_by_kid(transport.signer_kid(), SignerRequirement::ANY),
                     signer.get_email_address(),
                     {parse_entity_type(transport.signer_id().entity_type()),
                      transport.signer_snapshot().adn().domain()},
                     {signer.get_entity_type(), signer.get_adn()}};
}

// The first box for the reader; later ones are never looked at.
const Box* find_reader_box(const Transport& transport, const EmailEntityWithSecrets& reader) {
  for (const Box& box : transport.recipient_boxes().boxes()) {
    if (reader.equals(NormalizedJxmailAddress(box.recipient_email_address().email()),
                      box.recipient_id())) {
      return &box;
    }
  }
  return nullptr;
}

// The serialised key box. The caller wipes it.
std::string unbox(const Transport& transport, const Box& box,
                  const jexobox::encryption::asymmetric::PublicKey& ephemeral_key,
                  const Curve25519KeyPair& key_pair, const std::string& manifest_label,
                  const std::array<uint8_t, 32>& associated_data) {
  if (transport.manifest_version() >= kFirstSharedKeyBoxVersion) {
    return crypto_utils::UnboxSharedKey(ephemeral_key, key_pair, CtxClientKDFEmailBoxSharedKey,
                                        box.sealed_key_box(), associated_data);
  }
  std::vector<uint8_t> plaintext = UnboxSharedKeyCake(
      ephemeral_key, key_pair, manifest_label,
      std::vector<uint8_t>(box.sealed_key_box().begin(), box.sealed_key_box().end()),
      associated_data);
  const jexobox::util::BytesWiper wipe_plaintext{&plaintext};
  return std::string(plaintext.begin(), plaintext.end());
}

void open_box(const Transport& transport, const Box& box, const NormalizedJxmailAddress& sender,
              const std::optional<SignerFacts>& signer, const EmailEntityWithSecrets& reader,
              const std::string& manifest_label,
              const jexobox::encryption::asymmetric::PublicKey& ephemeral_key,
              const std::optional<std::array<uint8_t, 32>>& bcc_hash, CakeKey& manifest_key) {
  std::optional<email_crypto::RecipientSigMaterialTransport> sigmat_xport;
  if (transport.has_recipient_sigmat_xport()) sigmat_xport = transport.recipient_sigmat_xport();
  const auto recipient_key = encryption_key_from(box.recipient_public_encryption_key().key());
  std::optional<jexobox::signing::PublicKey> signing_public_key;
  if (signer) signing_public_key = signer->key.get_public_key();
  const std::array<uint8_t, 32> associated_data = assemble_associated_data(
      sender, transport.signer_id(), transport.signer_kid(), signing_public_key,
      signer ? signer->address : NormalizedJxmailAddress(""), ephemeral_key, box.recipient_id(),
      box.recipient_encryption_kid(), recipient_key,
      NormalizedJxmailAddress(box.recipient_email_address().email()),
      jexobox::sha256::sha256(bytes_of(transport.manifest_ciphertext())), bcc_hash,
      transport.manifest_version(), transport.jtt_root(), sigmat_xport);

  const Curve25519KeyPair key_pair =
      reader.get_seed_by_kid(box.recipient_encryption_kid()).X25519();
  std::string plaintext =
      unbox(transport, box, ephemeral_key, key_pair, manifest_label, associated_data);
  const jexobox::util::StringWiper wipe_plaintext{&plaintext};
  // Wiped also when the parse fails after the key was read.
  email_crypto::RecipientBoxes_RecipientKeyBox key_box;
  const auto wipe_boxed_key =
      gsl::finally([&key_box] { jexobox::util::WipeString(key_box.mutable_manifest_key()); });
  protoParseInto(plaintext, key_box);

  const bool box_has_signature = !key_box.detached_signature().sig().empty();
  if (box_has_signature != signer.has_value()) {
    fail("CreatePieceDecrypter", std::string("box_has_signature: ") + bool_text(box_has_signature) +
                                     " manifest_has_sender: " + bool_text(signer.has_value()) +
                                     "corrupt manifest: these values should match");
  }
  if (signer) {
    // Checked under the key the signer's chain holds for the kid, never the
    // key the transport itself carries: anyone can put a key there.
    jexobox::signing::DetachedSig signature;
    jexobox::util::check_length_and_copy(signature, key_box.detached_signature().sig(),
                                         "from_string: DetachedSig k");
    SigningKeyVerifyingOnly(*signing_public_key).Verify(manifest_label, associated_data, signature);
  }
  jexobox::util::check_length_and_copy(manifest_key.bytes, key_box.manifest_key(),
                                       "from_string: SecretKey k");
}

// The recipients the signed commitment covers: of the boxes sharing an
// address (as written) the first, when it has a key. It binds the box's
// entity id but not its snapshot, so whoever stores the copy could rewrite
// the domain; only the entity type is told. A first box without a key is
// not covered, so nothing says what it is.
VerifiedRecipients recipient_resolutions(const Transport& transport) {
  VerifiedRecipients verified;
  std::unordered_set<std::string> seen;
  for (const Box& box : transport.recipient_boxes().boxes()) {
    const std::string& address = box.recipient_email_address().email();
    if (!seen.insert(address).second) continue;
    if (box.recipient_public_encryption_key().key().empty()) {
      verified.every_box = false;
      continue;
    }
    verified.resolutions.emplace(
        address, EntityResolution{parse_entity_type(box.recipient_id().entity_type()), ""});
  }
  return verified;
}

email_crypto::Manifest decrypt_manifest(const Transport& transport, const CakeKey& key) {
  std::string plaintext;
  try {
    plaintext = cake_aes::decrypt(key.bytes, transport.manifest_ciphertext());
  } catch (const cake_aes::error& e) {
    fail("CreatePieceDecrypter", std::string("Failed to decrypt cake manifest: ") + e.what());
  }
  const jexobox::util::StringWiper wipe_plaintext{&plaintext};
  return parse_manifest_plaintext(plaintext);
}

}  // namespace

PieceDecrypter::PieceDecrypter(email_crypto::Manifest manifest, NormalizedJxmailAddress sender,
                               NormalizedJxmailAddress signer_address,
                               EntityResolution claimed_signer_resolution,
                               EntityResolution current_signer_resolution,
                               VerifiedRecipients verified_recipients,
                               std::optional<KeyValidity> signing_key_validity,
                               bool signer_is_not_delegate)
    : manifest_(std::move(manifest)),
      sender_(std::move(sender)),
      signer_address_(std::move(signer_address)),
      claimed_signer_resolution_(std::move(claimed_signer_resolution)),
      current_signer_resolution_(std::move(current_signer_resolution)),
      verified_recipients_(std::move(verified_recipients)),
      signing_key_validity_(signing_key_validity),
      signer_is_not_delegate_(signer_is_not_delegate) {}

PieceDecrypter::~PieceDecrypter() { wipe_piece_keys(manifest_); }

std::size_t PieceDecrypter::Size() const { return manifest_.entries_size(); }

std::vector<ManifestEntry> PieceDecrypter::GetManifestEntries() const {
  std::vector<ManifestEntry> entries;
  entries.reserve(Size());
  for (const auto& entry : manifest_.entries()) {
    entries.push_back(ManifestEntry{protoBytesToBytes(entry.piece_key()),
                                    protoBytesToHash(entry.ciphertext_hash().hash())});
  }
  return entries;
}

EmailVerification PieceDecrypter::VerificationStatus() const {
  EmailVerification verdict;
  // The writer's flag is signed; the recipients the commitment covers can
  // only lower it, since no check sees a keyless box removed or a recipient
  // the writer left out. Never stronger than what was checked.
  // Older writers left the flag out of what they sent, so a reader's copy
  // without it counts as end to end; a sender's copy whose boxes prove
  // nothing does not.
  const auto& resolutions = verified_recipients_.resolutions;
  const auto& flags = manifest_.spare_fields().bools();
  bool all_e2ee = flags.empty() ? !verified_recipients_.unbound : flags.Get(0);
  if (!resolutions.empty()) {
    all_e2ee = all_e2ee && verified_recipients_.every_box &&
               std::all_of(resolutions.begin(), resolutions.end(), [](const auto& item) {
                 return entity_is_e2ee(item.second.entity_type);
               });
  }
  const bool is_signed = signing_key_validity_.has_value();
  verdict.e2ee_status =
      is_signed && all_e2ee ? EmailE2EEStatus::IS_E2EE : EmailE2EEStatus::NOT_E2EE;
  verdict.status = EmailVerificationStatus::SUCCESS;
  if (is_signed && sender_ != signer_address_) verdict.delegate_signer = signer_address_.ToString();

  std::vector<std::string> texts;
  verdict.signer_is_not_delegate = signer_is_not_delegate_;
  if (signer_is_not_delegate_) {
    verdict.status = EmailVerificationStatus::WARNING;
    texts.emplace_back("This email was sent by a delegate who is no longer authorized.");
  }
  verdict.claimed_signer_resolution = claimed_signer_resolution_;
  verdict.current_signer_resolution = current_signer_resolution_;
  verdict.verified_recipient_resolutions = resolutions;

  if (!is_signed) {
    verdict.code = EmailVerificationCode::UNSIGNED;
    texts.emplace_back("This email was not end-to-end encrypted.");
  } else if (*signing_key_validity_ == KeyValidity::INVALID) {
    verdict.status = EmailVerificationStatus::WARNING;
    verdict.code = EmailVerificationCode::REVOKED_DEVICE;
    texts.emplace_back("This email was sent from a device that is now revoked.");
  } else if (*signing_key_validity_ == KeyValidity::PREVIOUS) {
    verdict.status = EmailVerificationStatus::WARNING;
    verdict.code = EmailVerificationCode::REVOKED_KEY_ACTIVE_DEVICE;
    texts.emplace_back("This email was sent from a key that is now revoked.");
  } else {
    verdict.code = EmailVerificationCode::SIGNED;
  }
  for (const auto& text : texts) verdict.msg += (verdict.msg.empty() ? "" : " ") + text;
  return verdict;
}

std::string PieceDecrypter::DecryptAndVerifyByIndex(int32_t index,
                                                    const std::string& ciphertext) const {
  constexpr const char* kOperation = "DecryptAndVerifyByIndex";
  if (index < 0 || static_cast<std::size_t>(index) >= Size()) {
    fail(kOperation, "Piece index out of range in manifest");
  }
  const auto& entry = manifest_.entries(index);
  auto opened =
      open_piece(bytes_of(entry.ciphertext_hash().hash()), bytes_of(entry.piece_key()), ciphertext);
  if (auto* plaintext = std::get_if<std::string>(&opened)) return std::move(*plaintext);
  if (std::get<PieceOpeningFailure>(opened) == PieceOpeningFailure::HASH_MISMATCH) {
    fail(kOperation, "Piece hash from manifest doesn't match ciphertext");
  }
  fail(kOperation, "Invalid piece key size");
}

std::string PieceDecrypter::DecryptAndVerifyByHash(const std::array<uint8_t, 32>& hash,
                                                   const std::string& ciphertext) const {
  const std::string wanted(hash.begin(), hash.end());
  for (int32_t i = 0; i < manifest_.entries_size(); ++i) {
    if (crypto_utils::ConstantEqual(manifest_.entries(i).ciphertext_hash().hash(), wanted)) {
      return DecryptAndVerifyByIndex(i, ciphertext);
    }
  }
  fail("DecryptAndVerifyByHash", "Piece with specified hash not found");
}

std::unique_ptr<PieceDecrypter> CreatePieceDecrypter(
    const std::string& manifest_transport, const NormalizedJxmailAddress& sender,
    const std::vector<EmailEntity>& sender_entities, const std::optional<EmailEntity>& signer,
    const EmailEntityWithSecrets& reader, const std::string& bcc_header,
    const DecryptOptions& options) {
  const auto transport = protoParseFromString<Transport>(manifest_transport);
  const RecipientCheck recipient_check = validate_manifest(
      transport, bcc_header, sender, sender_entities, signer ? &*signer : nullptr,
      reader.get_email_address(), ManifestValidationPoint::DECRYPT, options.mailbox);
  const std::string& manifest_label =
      signer ? CtxClientKDFDeriveEmailSignedManifest : CtxClientKDFDeriveEmailUnsignedManifest;
  const auto ephemeral_key =
      encryption_key_from(transport.ephemeral_sender_public_encryption_key().key());
  std::optional<SignerFacts> facts;
  if (signer) facts.emplace(signer_facts(transport, *signer));
  std::optional<std::array<uint8_t, 32>> bcc_hash;
  if (!transport.bcc_commitment().hash().empty()) {
    bcc_hash = protoBytesToHash(transport.bcc_commitment().hash());
  }

  const Box* box = find_reader_box(transport, reader);
  if (box == nullptr) {
    throw ClientException(
        kNoMatchingBox,
        "CreatePieceDecrypter: no matching box to decrypt manifest for " + reader.printf(),
        kExtNoMatchingBox);
  }
  CakeKey manifest_key;
  open_box(transport, *box, sender, facts, reader, manifest_label, ephemeral_key, bcc_hash,
           manifest_key);

  VerifiedRecipients resolutions;
  if (recipient_check == RecipientCheck::BOUND) resolutions = recipient_resolutions(transport);
  resolutions.unbound = recipient_check == RecipientCheck::UNBOUND;
  email_crypto::Manifest manifest = decrypt_manifest(transport, manifest_key);
  if (!facts) {
    return std::make_unique<PieceDecrypter>(
        std::move(manifest), sender, NormalizedJxmailAddress(""), EntityResolution{},
        EntityResolution{}, std::move(resolutions), std::nullopt, false);
  }
  return std::make_unique<PieceDecrypter>(std::move(manifest), sender, facts->address,
                                          facts->claimed, facts->current, std::move(resolutions),
                                          facts->key.get_validity(), false);
}

}  // namespace jexobase::jxmail
