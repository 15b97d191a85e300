#include "email/mock_password_decrypter.h"

#include <optional>
#include <utility>

#include "core/client_exception.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/run_with_catch.h"
#include "email/manifest_associated_data.h"
#include "email/manifest_validation_point.h"
#include "email/piece_decrypter.h"
#include "email/validate_manifest.h"
#include "email_crypto/manifest.pb.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/hashes.h"
#include "zududur/cpp/key_types.h"
#include "zududur/cpp/secret_key_seed.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::jxmailsrv::jxmail_testing {
namespace {

using Box = email_crypto::RecipientBoxes_RecipientBox;
using Transport = email_crypto::ManifestCiphertextTransport;

template <typename Key>
Key key_from(const std::string& bytes, const std::string& name) {
  Key key;
  jexobox::util::check_length_and_copy(key, bytes, name);
  return key;
}

// The last box addressed to the reader, so that a second box for the same
// address cannot slip past the hash check; an empty box when none is.
Box reader_box(const Transport& transport, const NormalizedJxmailAddress& reader) {
  const Box* found = nullptr;
  for (const Box& box : transport.recipient_boxes().boxes()) {
    if (NormalizedJxmailAddress(box.recipient_email_address().email()) == reader) found = &box;
  }
  return found ? *found : Box();
}

// The binding of `box` as its writer computed it, from what the transport
// claims.
std::array<uint8_t, 32> box_associated_data(const Transport& transport, const Box& box,
                                            const NormalizedJxmailAddress& sender,
                                            const jxmail::EmailEntity& signer) {
  const auto ciphertext_hash = jexobox::sha256::sha256(transport.manifest_ciphertext());
  std::optional<jexobox::signing::PublicKey> signing_key;
  if (!transport.public_signing_key().key().empty()) {
    signing_key = key_from<jexobox::signing::PublicKey>(transport.public_signing_key().key(),
                                                        "from_string: PublicKey k");
  }
  const auto ephemeral_key = key_from<jexobox::encryption::asymmetric::PublicKey>(
      transport.ephemeral_sender_public_encryption_key().key(), "from_string: PublicKey k");
  std::optional<email_crypto::RecipientSigMaterialTransport> sigmat_xport;
  if (transport.has_recipient_sigmat_xport()) sigmat_xport = transport.recipient_sigmat_xport();
  const NormalizedJxmailAddress signer_address = signer.get_email_address();
  const auto recipient_key = key_from<jexobox::encryption::asymmetric::PublicKey>(
      box.recipient_public_encryption_key().key(), "from_string: PublicKey k");
  const NormalizedJxmailAddress box_address(box.recipient_email_address().email());
  const std::array<uint8_t, 32> bcc_hash = protoBytesToHash(transport.bcc_commitment().hash());

  return jxmail::assemble_associated_data(
      sender, transport.signer_id(), transport.signer_kid(), signing_key, signer_address,
      ephemeral_key, box.recipient_id(), box.recipient_encryption_kid(), recipient_key, box_address,
      ciphertext_hash, bcc_hash, transport.manifest_version(), transport.jtt_root(), sigmat_xport);
}

SecretKeySeedBase password_seed(const std::string& seed_hex) {
  std::string bytes = hexDecodeToString(seed_hex);
  const jexobox::util::StringWiper wipe_bytes{&bytes};
  return SecretKeySeedBase(
      key_from<jexobox::encryption::symmetric::SecretKey>(bytes, "from_string: SecretKey k"));
}

}  // namespace

MockPasswordDecrypter::MockPasswordDecrypter() = default;

MockPasswordDecrypter::~MockPasswordDecrypter() = default;

std::uint64_t MockPasswordDecrypter::makeDecrypterSession(
    std::unique_ptr<jxmail::PieceDecrypter> decrypter) {
  const std::uint64_t id = ++last_session_id_;
  sessions_[id] = std::move(decrypter);
  return id;
}

const jxmail::PieceDecrypter& MockPasswordDecrypter::getDecrypter(std::uint64_t session_id) const {
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) {
    throw ClientException(
        1, std::string(__func__) + ": Invalid DecrypterSessionID: " + std::to_string(session_id),
        EXT_CODE_NONE);
  }
  return *found->second;
}

ErrorOrResult<std::uint64_t> MockPasswordDecrypter::Size(std::uint64_t session_id) const {
  return runWithCatch<std::uint64_t>(
      __func__, [&] { return static_cast<std::uint64_t>(getDecrypter(session_id).Size()); });
}

ErrorOrResult<jxmail::EmailVerification> MockPasswordDecrypter::VerificationStatus(
    std::uint64_t session_id) const {
  return runWithCatch<jxmail::EmailVerification>(
      __func__, [&] { return getDecrypter(session_id).VerificationStatus(); });
}

ErrorOrResult<std::vector<jxmail::ManifestEntry>> MockPasswordDecrypter::GetManifestEntries(
    std::uint64_t session_id) const {
  return runWithCatch<std::vector<jxmail::ManifestEntry>>(
      __func__, [&] { return getDecrypter(session_id).GetManifestEntries(); });
}

ErrorOrResult<std::string> MockPasswordDecrypter::DecryptAndVerifyByIndex(
    std::uint64_t session_id, int index, std::string const& ciphertext) const {
  return runWithCatch<std::string>(__func__, [&] {
    return getDecrypter(session_id).DecryptAndVerifyByIndex(index, ciphertext);
  });
}

ErrorOrResult<std::string> MockPasswordDecrypter::DecryptAndVerifyByHash(
    std::uint64_t session_id, std::array<std::uint8_t, 32> const& ciphertext_hash,
    std::string const& ciphertext) const {
  return runWithCatch<std::string>(__func__, [&] {
    return getDecrypter(session_id).DecryptAndVerifyByHash(ciphertext_hash, ciphertext);
  });
}

void MockPasswordDecrypter::CloseDecrypterSession(std::uint64_t session_id) {
  sessions_.erase(session_id);
}

ErrorOrResult<std::uint64_t> MockPasswordDecrypter::OpenDecrypterSession(
    const std::string& reader_email_address, const ExternalPasswordEntry& entry) {
  return runWithCatch<std::uint64_t>(__func__, [&] {
    const auto transport = protoParseFromString<Transport>(entry.manifest);
    const jxmail::EmailEntity signer = jxmail::extract_untrusted_signer(transport);
    const NormalizedJxmailAddress sender = jxmail::extract_sender_email(transport);
    const NormalizedJxmailAddress reader(reader_email_address);
    jxmail::validate_manifest(transport, "", sender, {}, &signer, reader,
                              ManifestValidationPoint::DECRYPT, jxmail::MailboxType::INCOMING);

    const std::string computed = hexEncodeUnchecked(
        box_associated_data(transport, reader_box(transport, reader), sender, signer));
    if (!crypto_utils::ConstantEqual(computed, entry.recipient_sig_hash)) {
      throw ClientException(
          1, "OpenDecrypterSession: entry recipient sig hash does not match computed hash",
          EXT_CODE_NONE);
    }

    const auto reader_entity =
        jxmail::EmailEntityWithSecrets::PasswordEntity(reader, password_seed(entry.seed));
    return makeDecrypterSession(
        jxmail::CreatePieceDecrypter(entry.manifest, sender, {}, signer, reader_entity, "",
                                     jxmail::DecryptOptions{jxmail::MailboxType::NONE}));
  });
}

}  // namespace jexobase::jxmailsrv::jxmail_testing
