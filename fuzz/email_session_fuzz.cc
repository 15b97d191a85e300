// What a signed-in reader's e-mail object parses from outside, through its
// public calls: a received manifest, read by ParseManifest and opened as a
// decrypter session; a metadata item of each kind for each owner, opened by
// the metadata workers; and the verified-address record the contact store
// hands back, read when an item is made for that address. Its first byte
// says which (email_session_users.h).
//
// Findings, besides a crash or a sanitizer report: a call that never
// answers; ParseManifest disagreeing with the bytes; a session that opens
// bytes that are no manifest, reads as fatal, counts unsigned mail as signed
// or its entries wrongly, or outlives its close; an item opened under a
// signer nobody knows, or speaking for its owner under a signer who holds no
// key of the owner; an item made although the stored record does not name
// the address's entity, or refused although it does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/email_verification.h"
#include "contacts/sql_contact_storage.h"
#include "email/metadata_calls.h"
#include "email/validate_manifest.h"
#include "email_crypto/manifest.pb.h"
#include "email_session_users.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "support/email_test_user.h"

namespace {

using namespace jexobase;
using namespace email_session_fuzz;
namespace metadata_test = jxmail::metadata_test;

// The mark that leads a record acknowledged as no longer end to end.
constexpr char kNoLongerEndToEnd = '\x7e';

[[noreturn]] void finding() { __builtin_trap(); }

// Bob signed in, knowing the simulated users and having met alice; built
// once, as making their keys is slow.
struct Reader {
  Reader()
      : bob(testing::EmailTestUser::Options::For("bob", kRecipient)), contacts(&bob.context.gctx) {
    users.InstallInto(*bob.key_finder());
    // Bob has met alice as she is: only her verified-address record decides.
    const auto alice = users.EntityID(kSigner);
    contacts.CreateContactUserRecord(bob.context.ctx, UserID(alice.id()), alice.cloud_id().id(), 0,
                                     users.Public(kSigner).get_fp_tails(), false);
  }
  testing::SimulatedEmailUsers users = MakeUsers();
  testing::EmailTestUser bob;
  contacts::SQLContactStorage contacts;
  metadata_test::MetadataCaller caller;
  int calls = 0;
};

// Waits for the answer; one that never comes is a finding.
testing::RecordedCall answerTo(Reader& reader, const char* op, const std::string& call_id) {
  const testing::RecordedCall answer = reader.bob.AnswerTo(op, call_id);
  if (answer.error && answer.error->get_error_code() == -1) finding();
  return answer;
}

void manifest(Reader& reader, const std::string& bytes) {
  email_crypto::ManifestCiphertextTransport transport;
  const bool parses = transport.ParseFromString(bytes);
  jxmail::IJxmail& mail = reader.bob.jxmail();
  const auto parsed = mail.ParseManifest(bytes);
  if (parsed.is_result() != parses) finding();
  if (parses &&
      parsed.get_result().password_expiration_seconds != transport.password_expiration_seconds()) {
    finding();
  }

  const std::string call_id = "open-" + std::to_string(++reader.calls);
  mail.OpenDecrypterSessionV2(call_id, bytes, kSigner, kRecipient, kBccHeader, {});
  const testing::RecordedCall answer = answerTo(reader, "OnOpenDecrypterSessionV2", call_id);
  if (answer.error) return;
  if (!parses) finding();
  const auto session = answer.As<std::uint64_t>();
  const auto verdict = mail.VerificationStatus(session);
  const auto size = mail.Size(session);
  const auto entries = mail.GetManifestEntries(session);
  if (!verdict.is_result() || !size.is_result()) finding();
  if (verdict.get_result().status == jxmail::EmailVerificationStatus::FATAL) finding();
  const bool is_signed = jxmail::manifest_is_signed(transport);
  if ((verdict.get_result().code == jxmail::EmailVerificationCode::UNSIGNED) == is_signed) {
    finding();
  }
  if (entries.is_result() && entries.get_result().size() != size.get_result()) finding();
  mail.CloseDecrypterSession(session);
  if (mail.Size(session).is_result()) finding();
}

// Bob, and every address whose keys the owner's entities hold.
bool maySpeakFor(const Reader& reader, const std::string& signer, const std::string& owner) {
  if (signer == kRecipient) return true;
  const auto holders = reader.users.Entities(owner);
  return std::any_of(holders.begin(), holders.end(), [&](const auto& holder) {
    return holder.get_email_address() == NormalizedJxmailAddress(signer);
  });
}

void metadata(Reader& reader, const std::string& bytes) {
  if (bytes.size() < 2) return;
  const std::string& kind = kMetadataKinds[static_cast<uint8_t>(bytes[0]) % kMetadataKinds.size()];
  const std::string& owner =
      kMetadataOwners[static_cast<uint8_t>(bytes[1]) % kMetadataOwners.size()];
  const testing::RecordedCall answer =
      reader.caller.run(reader.bob, metadata_test::kindNamed(kind).decrypt, owner, bytes.substr(2));
  if (answer.error && answer.error->get_error_code() == -1) finding();
  if (answer.error) return;
  const metadata_test::Opened opened = metadata_test::openedFrom(answer);
  // Only a label may come from the server, which names no signer.
  if (!opened.signer_address) {
    if (kind != "label") finding();
    return;
  }
  const std::string& signer = *opened.signer_address;
  if (signer != kSigner && signer != kRecipient && signer != kOther) finding();
  if (kind != "subject" && !maySpeakFor(reader, signer, owner)) finding();
}

// The record names alice's entity, with or without the acknowledgement mark.
bool namesEntity(const Reader& reader, const std::string& record) {
  email_crypto::EntityID named;
  const bool marked = !record.empty() && record.front() == kNoLongerEndToEnd;
  if (!named.ParseFromString(marked ? record.substr(1) : record)) return false;
  return reader.users.Public(kSigner).equals(NormalizedJxmailAddress(kSigner), named);
}

void verifiedRecord(Reader& reader, const std::string& bytes) {
  reader.contacts.CreateVerifiedEmailRecord(reader.bob.context.ctx, kSigner, bytes);
  const testing::RecordedCall answer = reader.caller.run(
      reader.bob, metadata_test::kindNamed("subject").encrypt, kSigner, "Minutes");
  if (answer.error && answer.error->get_error_code() == -1) finding();
  if (answer.error.has_value() == namesEntity(reader, bytes)) finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Reader reader;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  reader.bob.app.log().Clear();
  switch (data[0] % kInputs) {
    case kManifest:
      manifest(reader, rest);
      break;
    case kMetadata:
      metadata(reader, rest);
      break;
    default:
      verifiedRecord(reader, rest);
      break;
  }
  return 0;
}
