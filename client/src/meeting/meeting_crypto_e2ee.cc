/*
 * Feeds the media crypto with ids and keys taken from a live meeting, and encrypts and decrypts
 * single packages under a key fetched for that call. The ids are copied at construction. Keys are
 * fetched on demand and then either stored in the base class and given to the scheduler, or used
 * for one package and wiped. The meeting pointer is atomic and becomes null at MeetingGone; after
 * that a key fetch throws, which the operations built on it turn into a log line and, where they
 * return something, a failure result.
 */
#include "meeting/meeting_crypto_e2ee.h"

#include <exception>
#include <gsl/gsl>
#include <stdexcept>
#include <utility>

#include "core/context.h"
#include "core/exception_to_error_desc.h"
#include "meeting/cached_derive_encryption_key.h"
#include "meeting/meeting.h"
#include "zududur/cpp/media_package.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::aesgcm {

namespace {

namespace toolkit = jexobox::encryption::symmetric::aesgcm;

// The meeting's key access asks for a context of its own on every call.
std::shared_ptr<Context> newContext() { return Context::NewAnyThreadContext(Context::NONE); }

// The span borrows the string's storage, so it must not outlive the string or a resize of it.
gsl::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

unsigned char* writableBytesOf(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// Wipes a meeting key fetched for one call however the call ends.
struct MeetingKeyWiper {
  // A pointer to the key object, not to its bytes: the bytes are looked up at destruction, so a
  // key assigned after the wiper was made is wiped as well.
  MeetingKey* key;
  ~MeetingKeyWiper() { jexobox::util::wipe_bytes(key->key.data(), key->key.size()); }
};

// The media key of one sender under `key` and the meeting's ids.
jexobox::encryption::symmetric::SecretKey sessionKey(const SessionKeyInputs& inputs,
                                                     const std::string& sender_id,
                                                     std::uint32_t session_selector) {
  // `inputs` holds references to the key and both ids, so the objects dereferenced here stay alive
  // through the derivation even if the stored ones are replaced meanwhile.
  return CachedDeriveEncryptionKey::Get().Do(gsl::span<const std::uint8_t>(*inputs.key),
                                             *inputs.meeting_id, *inputs.meeting_uuid,
                                             bytesOf(sender_id), session_selector);
}

// A crypto object made without a meeting, or kept after it, has no keys to
// fetch.
Meeting& theMeeting(const std::atomic<Meeting*>& meeting) {
  // Loaded once, so the null test and the returned reference concern the same value even when
  // MeetingGone runs in between.
  Meeting* const current = meeting.load();
  if (current == nullptr) throw std::logic_error("E2EEMeetingCrypto: no meeting");
  return *current;
}

}  // namespace

E2EEMeetingCrypto::E2EEMeetingCrypto(const LogCallback& log, Meeting* meeting)
    : StandaloneE2EEMeetingCrypto(log), meeting_(meeting) {
  init();
}

E2EEMeetingCrypto::E2EEMeetingCrypto(const LogCallback& log, Meeting* meeting,
                                     std::unique_ptr<EncryptKeyScheduler>&& scheduler)
    : StandaloneE2EEMeetingCrypto(log, std::move(scheduler)), meeting_(meeting) {
  init();
}

// Without a meeting the ids stay unset here; a key message can still bring them through
// MessageFromIMeeting.
void E2EEMeetingCrypto::init() {
  Meeting* const meeting = meeting_.load();
  if (meeting == nullptr) return;
  const MeetingDesc desc = meeting->GetMeetingDesc();
  setMeetingIds(desc.meeting_id, desc.meeting_uuid);
}

// A plain store that does not wait for calls which loaded the old pointer before it, hence the
// rule that none of the meeting's threads may still run.
void E2EEMeetingCrypto::MeetingGone() { meeting_ = nullptr; }

void E2EEMeetingCrypto::Schedule(std::uint32_t generation, std::uint64_t delay_ms) {
  try {
    MeetingKey key = GetMeetingKey(generation);
    // Declared after the key, so it is destroyed first, while the bytes still exist. The scheduled
    // key is a separate copy made by scheduleMeetingKey and survives this wipe.
    const MeetingKeyWiper wipe{&key};
    scheduleMeetingKey(key, generation, delay_ms);
    // Comes after the scheduler has taken the generation, so that the oldest one reported takes it
    // into account; a throw above skips the report.
    tellOldestForDecrypt();
  } catch (...) {
    logFailure("Schedule", 1, "failed to schedule: ");
  }
}

void E2EEMeetingCrypto::MoveBackTo(std::uint32_t generation) {
  try {
    MeetingKey key = GetMeetingKey(generation);
    const MeetingKeyWiper wipe{&key};
    moveBackToMeetingKey(key, generation);
    tellOldestForDecrypt();
  } catch (...) {
    logFailure("MoveBackTo", 1, "failed to move back: ");
  }
}

void E2EEMeetingCrypto::tellOldestForDecrypt() {
  // A crypto object whose keys came from elsewhere has nobody to tell.
  if (Meeting* const meeting = meeting_.load()) {
    meeting->mediaDecryptsFrom(GetEKS()->OldestForDecrypt());
  }
}

MeetingKey E2EEMeetingCrypto::GetMeetingKey(std::uint32_t generation) {
  // Exceptions are left to the callers, which catch them and log under their own operation name.
  return theMeeting(meeting_).getMeetingKey(newContext(), generation);
}

ErrorOrResult<std::uint32_t, ErrorDesc> E2EEMeetingCrypto::EncryptForConfMgr(
    std::string& out, const std::string& payload, const std::string& sender_id,
    std::uint32_t session_selector, const std::optional<MeetingParticipant>& peer) {
  // The caller learns only that the package failed; the cause is logged.
  const auto failed = [] {
    return ExceptionToErrorDesc("EncryptForConfMgr", std::make_exception_ptr(std::exception()));
  };
  MeetingKey key;
  const MeetingKeyWiper wipe{&key};
  std::uint32_t generation = 0;
  try {
    if (peer) {
      key = theMeeting(meeting_).GetPairwiseMeetingKey(newContext(), *peer);
    } else {
      // The generation is chosen first and the key fetched for exactly that number, so the
      // returned generation matches the key even if the scheduler switches meanwhile.
      generation = GetEKS()->GetGenerationForEncrypt();
      key = GetMeetingKey(generation);
    }
  } catch (...) {
    logFailure("EncryptForConfMgr", 1, "failed to get encrypt key: ");
    return failed();
  }
  try {
    // The toolkit writes straight into the string, so it is grown to the estimate first and cut to
    // the reported length afterwards.
    out.resize(toolkit::ciphertext_size_estimate_e2ee_confmgr(payload.size()));
    const auto iv = ivTracker().GetIV(bytesOf(sender_id), session_selector);
    // This sessionInputs overload joins the fetched key with the current ids without storing it,
    // so the table of generations is not changed.
    const auto session_key = sessionKey(sessionInputs(key), sender_id, session_selector);
    unsigned long length = 0;
    toolkit::encrypt_and_package_e2ee_confmgr(
        writableBytesOf(out), &length, reinterpret_cast<const unsigned char*>(payload.data()),
        payload.size(), session_key, iv);
    out.resize(length);
    return generation;
  } catch (...) {
    logFailure("EncryptForConfMgr", 2, "failed to encrypt: ");
    return failed();
  }
}

bool E2EEMeetingCrypto::DecryptForConfMgr(std::string& out, const std::string& package,
                                          const std::string& sender_id,
                                          std::uint32_t session_selector,
                                          const std::uint32_t& generation,
                                          const std::optional<MeetingParticipant>& peer) {
  MeetingKey key;
  const MeetingKeyWiper wipe{&key};
  try {
    if (peer) {
      key = theMeeting(meeting_).GetPairwiseMeetingKey(newContext(), *peer);
    } else {
      key = GetMeetingKey(generation);
      // No result is read, so a refusal has to come as an exception, which ends below as false.
      // The pairwise path skips the check because its key belongs to no generation.
      GetEKS()->CheckGenerationForDecrypt(generation);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
    out.resize(toolkit::plaintext_size_estimate_confmgr(bytes, package.size()));
    const auto session_key = sessionKey(sessionInputs(key), sender_id, session_selector);
    unsigned long length = 0;
    toolkit::decrypt_package_confmgr(writableBytesOf(out), &length, bytes, package.size(),
                                     session_key);
    out.resize(length);
    return true;
  } catch (...) {
    // Whatever was written is not authenticated: the caller gets nothing.
    jexobox::util::WipeString(&out);
    logFailure("DecryptForConfMgr", 1, "failed to decrypt: ");
    return false;
  }
}

}  // namespace jexobase::aesgcm
