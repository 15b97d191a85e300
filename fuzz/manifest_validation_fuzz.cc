// A received e-mail manifest as it arrives from outside, checked the way
// the creator, the doctor and the reader check it, and cut down for a
// recipient and for the sender's side. Refusing a manifest by throwing a
// library exception is an expected outcome; a crash, a sanitizer report or
// anything thrown that is no std::exception is a finding.
//
// The expected sender, signer and recipient are simulated users whose keys
// follow from their addresses; the seeds in fuzz/corpus/manifest_validation/
// are made for the same users (ManifestValidationSeeds in client/test/email/).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "email/doctor_for_recipient.h"
#include "email/email_entity.h"
#include "email/email_verification.h"
#include "email/manifest_validation_point.h"
#include "email/normalized_jxmail_address.h"
#include "email/validate_manifest.h"
#include "email_crypto/manifest.pb.h"
#include "support/simulated_email_users.h"

namespace {

using namespace jexobase;
using jxmail::EmailEntity;
using jxmail::MailboxType;

const std::string kSigner = "alice@example.com";
const std::string kRecipient = "bob@example.com";
const std::string kGroup = "team@example.com";
const std::string kBccHeader = "Bcc: carol@example.com";

struct Party {
  NormalizedJxmailAddress address;
  std::vector<EmailEntity> entities;
};

testing::SimulatedEmailUsers MakeUsers() {
  testing::SimulatedEmailUsers users;
  testing::SimulatedUser signer;
  signer.seqno = 7;
  signer.adn = "example.com";
  users.AddUser(kSigner, signer);
  users.AddUser(kRecipient);
  users.AddGroup(kGroup, {kSigner});
  return users;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Directory directory;
  email_crypto::ManifestCiphertextTransport transport;
  if (!transport.ParseFromArray(data, static_cast<int>(size))) return 0;

  // The reader trusts the signer it knows when the manifest claims one.
  const EmailEntity* signer = jxmail::manifest_is_signed(transport) ? &directory.signer : nullptr;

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
  }
  return 0;
}
