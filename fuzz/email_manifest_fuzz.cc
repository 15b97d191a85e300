// A received e-mail manifest as it arrives from outside, checked the way
// the creator, the doctor and the reader check it, cut down for a recipient
// and for the sender's side, and opened by the recipient and by the sender
// reading her own copy. Refusing a manifest by throwing a library exception
// is an expected outcome; a crash, a sanitizer report, anything thrown that
// is no std::exception, or an opened message whose answers disagree with
// each other is a finding.
//
// The expected sender, signer and recipient are simulated users whose keys
// follow from their addresses; the seeds in fuzz/corpus/email_manifest/ are
// made for the same users (EmailManifestSeeds in fuzz/seeds/).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "email/doctor_for_recipient.h"
#include "email/manifest_validation_point.h"
#include "email/piece_decrypter.h"
#include "email/validate_manifest.h"
#include "email_crypto/manifest.pb.h"
#include "email_manifest_users.h"
#include "keymaterial/email/email_entity.h"
#include "keymaterial/email/email_entity_with_secrets.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/simulated_email_users.h"

namespace {

using namespace jexobase;
using jxmail::EmailEntity;
using jxmail::EmailEntityWithSecrets;
using jxmail::MailboxType;
using namespace email_manifest_fuzz;

struct Party {
  NormalizedJxmailAddress address;
  std::vector<EmailEntity> entities;
};

Party PartyOf(const testing::SimulatedEmailUsers& users, const std::string& address) {
  return Party{NormalizedJxmailAddress(address), users.Entities(address)};
}

// Who takes part, built once: making the simulated keys is slow.
struct Directory {
  testing::SimulatedEmailUsers users = MakeUsers();
  EmailEntity signer = users.Public(kSigner);
  // Mail from the signer's own address, and mail it sends for its group.
  std::vector<Party> senders{PartyOf(users, kSigner), PartyOf(users, kGroup)};
  Party recipient = PartyOf(users, kRecipient);
  // Who opens the message: the recipient, and the signer reading her copy.
  EmailEntityWithSecrets recipient_reader = users.WithSecrets(kRecipient);
  EmailEntityWithSecrets signer_reader = users.WithSecrets(kSigner);
};

// One way of reading the manifest: at which point, by whom, in which mailbox.
struct Reading {
  ManifestValidationPoint point;
  const NormalizedJxmailAddress* reader;
  MailboxType mailbox;
};

template <typename Operation>
void attempt(Operation operation) {
  try {
    operation();
  } catch (const std::exception&) {
  }
}

[[noreturn]] void mismatch() { __builtin_trap(); }

// What an opened message answers must agree with itself: one entry per
// piece, and a verdict that is never fatal and counts only signed mail as
// end to end.
void read_opened(const jxmail::PieceDecrypter& decrypter, bool is_signed) {
  const jxmail::EmailVerification verdict = decrypter.VerificationStatus();
  if (verdict.status == jxmail::EmailVerificationStatus::FATAL) mismatch();
  const bool reads_unsigned = verdict.code == jxmail::EmailVerificationCode::UNSIGNED;
  if (reads_unsigned != !is_signed) mismatch();
  if (!is_signed && verdict.e2ee_status != jxmail::EmailE2EEStatus::NOT_E2EE) mismatch();
  const std::size_t size = decrypter.Size();
  if (decrypter.GetManifestEntries().size() != size) mismatch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Directory directory;
  email_crypto::ManifestCiphertextTransport transport;
  if (!transport.ParseFromArray(data, static_cast<int>(size))) return 0;

  // The reader trusts the signer it knows when the manifest claims one.
  const bool is_signed = jxmail::manifest_is_signed(transport);
  const EmailEntity* signer = is_signed ? &directory.signer : nullptr;
  const std::optional<EmailEntity> found_signer =
      is_signed ? std::optional<EmailEntity>(directory.signer) : std::nullopt;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const NormalizedJxmailAddress nobody("");
  const Party& recipient = directory.recipient;
  for (const Party& sender : directory.senders) {
    const Reading readings[] = {
        {ManifestValidationPoint::CREATE_MANIFEST, &nobody, MailboxType::NONE},
        {ManifestValidationPoint::DOCTOR, &recipient.address, MailboxType::NONE},
        {ManifestValidationPoint::DECRYPT, &recipient.address, MailboxType::INCOMING},
        {ManifestValidationPoint::DECRYPT, &sender.address, MailboxType::SENT},
        {static_cast<ManifestValidationPoint>(4), &recipient.address, MailboxType::NONE},
    };
    for (const Reading& reading : readings) {
      attempt([&] {
        jxmail::validate_manifest(transport, kBccHeader, sender.address, sender.entities, signer,
                                  *reading.reader, reading.point, reading.mailbox);
      });
    }
    attempt([&] {
      jxmail::doctor_for_recipient(sender.address, sender.entities, recipient.address,
                                   recipient.entities, transport, kBccHeader);
    });
    attempt([&] {
      jxmail::doctor_for_recipient(sender.address, sender.entities, sender.address, sender.entities,
                                   transport, kBccHeader);
    });
    const struct {
      const EmailEntityWithSecrets* reader;
      MailboxType mailbox;
    } openings[] = {{&directory.recipient_reader, MailboxType::INCOMING},
                    {&directory.signer_reader, MailboxType::SENT}};
    for (const auto& opening : openings) {
      // Opening may also fail in GetManifestEntries, on a piece hash of the
      // wrong length; that is a refusal like any other.
      attempt([&] {
        const auto decrypter =
            jxmail::CreatePieceDecrypter(bytes, sender.address, sender.entities, found_signer,
                                         *opening.reader, kBccHeader, {opening.mailbox});
        read_opened(*decrypter, is_signed);
      });
    }
  }
  return 0;
}
