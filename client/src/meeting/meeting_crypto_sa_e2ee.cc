/*
 * Encrypts and decrypts media packets with session keys derived from a meeting key, the meeting
 * ids, the sender and a selector. Meeting keys arrive in protobuf messages or from a derived
 * class, are stored by generation and then given to the scheduler, which names the generation to
 * encrypt with and checks those to decrypt. The packet path gets the addresses of the stored
 * inputs from a thread-local copy, or under key_mutex_ when that is stale, and looks up a prepared
 * session key by them. Storing a key or changing the ids takes a new stamp, which makes those
 * copies stale.
 */
#include "meeting/meeting_crypto_sa_e2ee.h"

#include <exception>
#include <gsl/gsl>
#include <limits>
#include <stdexcept>
#include <utility>

#include "client/meeting_crypto.pb.h"
#include "core/exception_to_error_desc.h"
#include "core/internal_error.h"
#include "core/protobuf_parse_exception.h"
#include "core/public_call.h"
#include "meeting/prepared_session_keys.h"
#include "zududur/cpp/media_package.h"
#include "zududur/cpp/wipers.h"

namespace jexobase::aesgcm {

namespace {

namespace toolkit = jexobox::encryption::symmetric::aesgcm;

constexpr std::uint64_t kNanosecondsPerMillisecond = 1000000;

// One counter serves all crypto objects of the process. The thread-local copy does not record
// which object it was read from, so two objects must never share a stamp.
std::atomic<std::uint64_t> next_keys_stamp{1};

// Relaxed order is enough to make the numbers distinct; ordering against the stored keys comes
// from the release store in restampLocked.
std::uint64_t newKeysStamp() { return next_keys_stamp.fetch_add(1, std::memory_order_relaxed); }

// The stored addresses this thread read last, with the stamp of the keys
// they were read from; stamp 0 is never given out.
struct LastAddresses {
  std::uint64_t stamp;
  std::uint32_t generation;
  SessionKeyInputs::Addresses addresses;
};
// Zero-initialised, so a thread's first lookup misses and takes the lock. There is one entry per
// thread: a thread alternating between two generations, or between two crypto objects, reloads it
// at each switch.
thread_local LastAddresses last_addresses{};

// The caller's bytes; a null pointer with a size would be read from
// nowhere, so it is refused.
gsl::span<const std::uint8_t> callerBytes(const std::uint8_t* data, std::uint32_t size,
                                          const char* name) {
  // A null pointer with size 0 passes and gives an empty span.
  if (data == nullptr && size != 0) throw std::invalid_argument(std::string(name) + " is null");
  return {data, size};
}

void requireOutput(const void* out, const char* name) {
  if (out == nullptr) throw std::invalid_argument(std::string(name) + " is null");
}

// Protobuf takes an int size; a larger message is refused before parsing.
void parseMessage(client::MeetingCryptoMessage& message, const std::uint8_t* data,
                  std::uint32_t size) {
  const auto bytes = callerBytes(data, size, "message");
  if (!message.ParseFromArray(bytes.data(), gsl::narrow<int>(size))) {
    throw ProtobufParseException(message.GetTypeName());
  }
}

// Wipes the meeting key of a message however the call ends, also after a
// parse that failed once the key was read.
struct CommandKeyWiper {
  client::MeetingCryptoMessage* message;
  ~CommandKeyWiper() {
    // mutable_e2ee_mk would create the field in a message that lacks it, so its presence is tested
    // first.
    if (message->has_e2ee_mk())
      jexobox::util::WipeString(message->mutable_e2ee_mk()->mutable_key());
  }
};

// The limit is divided before anything is multiplied, so the test itself cannot overflow. The
// largest delay accepted is 9223372036854 ms (9223372036854775807 / 1000000); one millisecond more
// throws. A delay of 5 ms gives 5000000 ns.
std::chrono::nanoseconds delayNanoseconds(std::uint64_t delay_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (delay_ms > kMax / kNanosecondsPerMillisecond) throw gsl::narrowing_error();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(delay_ms * kNanosecondsPerMillisecond));
}

// The key bytes are wiped once the last packet using them is done.
SessionKeyInputs::StoredKey storedKey(gsl::span<const std::uint8_t> key) {
  // Makes a copy of its own, so the caller may wipe or free its bytes as soon as this returns.
  return SessionKeyInputs::StoredKey(
      new std::vector<std::uint8_t>(key.begin(), key.end()),
      [](const std::vector<std::uint8_t>* stored) {
        // Const is only for the readers: the vector was allocated non-const above, so casting it
        // away to wipe is well defined. The wipe has to come before the delete.
        jexobox::util::wipe_bytes(const_cast<std::uint8_t*>(stored->data()), stored->size());
        delete stored;
      });
}

// The bytes of a string field, without a copy.
gsl::span<const std::uint8_t> fieldBytes(const std::string& field) {
  // Valid only while the message keeps the field unchanged; storedKey copies the bytes before the
  // message is wiped.
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

}  // namespace

// The scheduler is given the address of this object's clock_, so it must not be used after the
// object is gone.
StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto(const LogCallback& log)
    : log_(log), scheduler_(encryptKeySchedulerFactory(&clock_)), keys_stamp_(newKeysStamp()) {}

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto(
    const LogCallback& log, std::unique_ptr<EncryptKeyScheduler>&& scheduler)
    : log_(log), scheduler_(std::move(scheduler)), keys_stamp_(newKeysStamp()) {
  // Later calls dereference scheduler_ without a test, so a null one is refused here.
  if (!scheduler_) throw std::invalid_argument("StandaloneE2EEMeetingCrypto: no scheduler");
}

StandaloneE2EEMeetingCrypto::~StandaloneE2EEMeetingCrypto() = default;

void StandaloneE2EEMeetingCrypto::MessageFromIMeeting(const std::uint8_t* data,
                                                      std::uint32_t size) {
  const PublicCall call;
  client::MeetingCryptoMessage message;
  // Declared after the message, so it runs before the message frees its buffers.
  const CommandKeyWiper wipe_key{&message};
  bool parsed = true;
  try {
    parseMessage(message, data, size);
  } catch (...) {
    logFailure("MessageFromIMeeting", 1, "failed to parse message: ");
    parsed = false;
  }
  // A failed parse may leave the field partly filled, so the flag is tested before the field. Such
  // a message logs two lines, the parse failure and this one.
  if (!parsed || !message.has_e2ee_mk()) {
    log("MessageFromIMeeting", 3, "unknown message, skipping");
    return;
  }
  const auto& command = message.e2ee_mk();
  try {
    // The ids go in before the key: once the generation is scheduled a packet may derive from it,
    // and must then find the ids that came with it.
    setMeetingIds(command.meeting_id(), command.meeting_uuid());
    storeAndSchedule(storedKey(fieldBytes(command.key())), command.generation(),
                     command.delay_ms());
  } catch (...) {
    logFailure("MessageFromIMeeting", 2, "failed to process MK message: ");
  }
}

// Only reads the message: nothing is stored or scheduled, and when it returns false the three
// outputs are as the caller left them.
bool StandaloneE2EEMeetingCrypto::ExtractMeetingKeyFromMCMMessage(std::string& key,
                                                                  std::uint32_t& generation,
                                                                  std::uint64_t& delay_ms,
                                                                  const std::uint8_t* data,
                                                                  std::uint32_t size) {
  const PublicCall call;
  client::MeetingCryptoMessage message;
  const CommandKeyWiper wipe_key{&message};
  try {
    parseMessage(message, data, size);
  } catch (...) {
    log("ExtractMeetingKeyFromMCMMessage", 1,
        "failed to parse message: " +
            ExceptionToErrorDesc("ExtractMeetingKeyFromMCMMessage", std::current_exception())
                .get_error_msg());
    return false;
  }
  if (!message.has_e2ee_mk()) {
    log("ExtractMeetingKeyFromMCMMessage", 2, "not a meeting key message");
    return false;
  }
  auto* command = message.mutable_e2ee_mk();
  // Swapping hands the key over without another copy and moves the caller's former string into the
  // message, where the wiper clears it.
  key.swap(*command->mutable_key());
  generation = command->generation();
  delay_ms = command->delay_ms();
  return true;
}

bool StandaloneE2EEMeetingCrypto::Encrypt(
    std::uint8_t* out, std::uint32_t* out_size, const std::uint8_t* plaintext,
    std::uint32_t plaintext_size, const std::uint8_t* sender_id, std::uint32_t sender_id_size,
    std::uint32_t session_selector, std::uint32_t prefix_size) {
  const PublicCall call;
  std::uint32_t generation = 0;
  SessionKeyInputs::Addresses stored{};
  // Key lookup and encryption are guarded apart, so that the number in the log line, 1 or 2, tells
  // which of them failed. The generation is read once and used for lookup, derivation and
  // packaging alike, so a switch by the scheduler during the call cannot mix two generations in
  // one packet.
  try {
    generation = scheduler_->GetGenerationForEncrypt();
    stored = storedAddresses(generation);
  } catch (...) {
    logFailure("Encrypt", 1, "failed to get encrypt key: ");
    return false;
  }
  try {
    // The caller's arguments are checked before the IV tracker is asked, so a call refused for a
    // null pointer never reaches it.
    requireOutput(out, "out");
    requireOutput(out_size, "out_size");
    const auto input = callerBytes(plaintext, plaintext_size, "plaintext");
    const auto sender = callerBytes(sender_id, sender_id_size, "sender id");
    const auto iv = iv_tracker_.GetIV(sender, session_selector);
    auto& session_key = preparedSessionKey(stored, generation, sender, session_selector);
    // The toolkit reports an unsigned long, which may be wider than the caller's 32-bit size;
    // narrowing throws rather than hand back a truncated length.
    unsigned long length = 0;
    toolkit::encrypt_and_package_e2ee(prefix_size, out, &length, input.data(), input.size(),
                                      session_key, iv, generation);
    *out_size = gsl::narrow<std::uint32_t>(length);
    return true;
  } catch (...) {
    logFailure("Encrypt", 2, "failed to encrypt: ");
    return false;
  }
}

bool StandaloneE2EEMeetingCrypto::Decrypt(std::uint8_t* out, std::uint32_t* out_size,
                                          const std::uint8_t* packet, std::uint32_t packet_size,
                                          const std::uint8_t* sender_id,
                                          std::uint32_t sender_id_size,
                                          std::uint32_t session_selector,
                                          std::uint32_t prefix_size) {
  const PublicCall call;
  try {
    const auto bytes = callerBytes(packet, packet_size, "packet");
    // Read from the packet before decrypt_package has verified it, so the number only selects a
    // key: one with no stored key throws in storedAddresses, and a stored one must still pass the
    // scheduler's check.
    const auto generation = toolkit::get_generation(prefix_size, bytes.data(), bytes.size());
    const auto stored = storedAddresses(generation);
    const auto sender = callerBytes(sender_id, sender_id_size, "sender id");
    scheduler_->CheckGenerationForDecrypt(generation);
    auto& session_key = preparedSessionKey(stored, generation, sender, session_selector);
    requireOutput(out, "out");
    requireOutput(out_size, "out_size");
    unsigned long length = 0;
    toolkit::decrypt_package(prefix_size, out, &length, bytes.data(), bytes.size(), session_key);
    *out_size = gsl::narrow<std::uint32_t>(length);
    return true;
  } catch (...) {
    logFailure("Decrypt", 1, "failed to decrypt: ");
    return false;
  }
}

// A failure also gives 0, so only the log tells the reason.
std::uint32_t StandaloneE2EEMeetingCrypto::GetEncryptGeneration() {
  const PublicCall call;
  try {
    return scheduler_->GetGenerationForEncrypt();
  } catch (...) {
    logFailure("GetEncryptGeneration", 1, "failed to get encrypt generation: ");
    return 0;
  }
}

// The highest generation stored so far, which need not be the one in use: a key scheduled with a
// delay counts at once, and moving back to a lower generation does not reduce it.
std::uint32_t StandaloneE2EEMeetingCrypto::GetLatestGeneration() {
  const PublicCall call;
  std::lock_guard<std::mutex> lock(key_mutex_);
  return latest_generation_;
}

// Works from the packet alone, so it answers also for a generation whose key is not stored; 0 is
// returned on failure too.
std::uint32_t StandaloneE2EEMeetingCrypto::GetGeneration(const std::uint8_t* packet,
                                                         std::uint32_t packet_size,
                                                         std::uint32_t prefix_size) {
  const PublicCall call;
  try {
    const auto bytes = callerBytes(packet, packet_size, "packet");
    return toolkit::get_generation(prefix_size, bytes.data(), bytes.size());
  } catch (...) {
    logFailure("GetGeneration", 1, "failed to get generation: ");
    return 0;
  }
}

bool StandaloneE2EEMeetingCrypto::CiphertextSizeEstimate(std::uint32_t& out,
                                                         std::uint32_t plaintext_size,
                                                         std::uint32_t prefix_size) {
  const PublicCall call;
  try {
    // Adding the overhead to a plaintext size close to 4294967295 can exceed 32 bits; narrowing
    // then throws, and the caller gets false with `out` unchanged.
    out = gsl::narrow<std::uint32_t>(
        toolkit::ciphertext_size_estimate_e2ee(prefix_size, plaintext_size));
    return true;
  } catch (...) {
    logFailure("CiphertextSizeEstimate", 1, "failed to get cipher size estimate: ");
    return false;
  }
}

bool StandaloneE2EEMeetingCrypto::PlaintextSizeEstimate(std::uint32_t& out,
                                                        const std::uint8_t* packet,
                                                        std::uint32_t packet_size,
                                                        std::uint32_t prefix_size) {
  // Unlike the ciphertext estimate this one needs the packet's bytes and not just its size, so a
  // null packet with a size is refused.
  const PublicCall call;
  try {
    const auto bytes = callerBytes(packet, packet_size, "packet");
    out = gsl::narrow<std::uint32_t>(
        toolkit::plaintext_size_estimate(prefix_size, bytes.data(), bytes.size()));
    return true;
  } catch (...) {
    logFailure("PlaintextSizeEstimate", 1, "failed to get plaintext size estimate: ");
    return false;
  }
}

void StandaloneE2EEMeetingCrypto::scheduleMeetingKey(const MeetingKey& key,
                                                     std::uint32_t generation,
                                                     std::uint64_t delay_ms) {
  // The key is copied, so the caller may wipe its own when this returns, as
  // E2EEMeetingCrypto::Schedule does.
  storeAndSchedule(storedKey(key.key), generation, delay_ms);
}

void StandaloneE2EEMeetingCrypto::moveBackToMeetingKey(const MeetingKey& key,
                                                       std::uint32_t generation) {
  // Stored before the move, because the scheduler may name this generation to an encrypting thread
  // from then on. A key already held under the number is replaced.
  storeKey(storedKey(key.key), generation);
  scheduler_->MoveBackTo(generation);
}

void StandaloneE2EEMeetingCrypto::storeAndSchedule(StoredKey stored, std::uint32_t generation,
                                                   std::uint64_t delay_ms) {
  // The key is stored first so that a generation the scheduler names can be found in keys_. The
  // delay is converted only afterwards: one that is too long throws with the key stored and the
  // generation not scheduled.
  storeKey(std::move(stored), generation);
  scheduler_->Schedule(generation, delayNanoseconds(delay_ms));
}

void StandaloneE2EEMeetingCrypto::storeKey(StoredKey stored, std::uint32_t generation) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the old
  // key is wiped and freed outside the mutex.
  StoredKey replaced;
  std::lock_guard<std::mutex> lock(key_mutex_);
  replaced = std::exchange(keys_[generation], std::move(stored));
  // A late, lower generation leaves the maximum alone: storing 7 and then 5 keeps it at 7.
  if (generation >= latest_generation_) latest_generation_ = generation;
  restampLocked();
}

bool StandaloneE2EEMeetingCrypto::HasMeetingKey(const std::uint32_t& generation) {
  std::lock_guard<std::mutex> lock(key_mutex_);
  return keys_.count(generation) != 0;
}

// The caller holds key_mutex_ and must copy the pointer or take its address before unlocking,
// since the reference points into keys_.
const StandaloneE2EEMeetingCrypto::StoredKey& StandaloneE2EEMeetingCrypto::storedKeyLocked(
    std::uint32_t generation) const {
  const auto it = keys_.find(generation);
  if (it == keys_.end()) {
    throw InternalError(3005,
                        "key generation not found: gen: " + std::to_string(generation) +
                            " keys.size(): " + std::to_string(keys_.size()),
                        EXT_CODE_NONE);
  }
  return it->second;
}

SessionKeyInputs StandaloneE2EEMeetingCrypto::sessionInputs(std::uint32_t generation) {
  // All three references are taken under one lock, so the key and the ids fit together and stay
  // alive even if they are replaced right after.
  std::lock_guard<std::mutex> lock(key_mutex_);
  return {storedKeyLocked(generation), meeting_id_, meeting_uuid_};
}

SessionKeyInputs::Addresses StandaloneE2EEMeetingCrypto::storedAddresses(std::uint32_t generation) {
  // An unchanged stamp means the objects read then are still the stored
  // ones, alive: restampLocked runs before any of them is let go.
  if (last_addresses.stamp == keys_stamp_.load(std::memory_order_acquire) &&
      last_addresses.generation == generation) {
    return last_addresses.addresses;
  }
  std::lock_guard<std::mutex> lock(key_mutex_);
  // Bare addresses without references: they serve to recognise a prepared key and are not
  // dereferenced here, which spares the packet path the reference counting.
  const SessionKeyInputs::Addresses stored{storedKeyLocked(generation).get(), meeting_id_.get(),
                                           meeting_uuid_.get()};
  // Relaxed suffices because the stamp changes only under key_mutex_, which is held here; stamp
  // and addresses therefore belong together.
  last_addresses = {keys_stamp_.load(std::memory_order_relaxed), generation, stored};
  return stored;
}

void StandaloneE2EEMeetingCrypto::restampLocked() {
  // The caller holds key_mutex_. The release pairs with the acquire load in storedAddresses, which
  // runs without the lock.
  keys_stamp_.store(newKeysStamp(), std::memory_order_release);
}

toolkit::PreparedKey& StandaloneE2EEMeetingCrypto::preparedSessionKey(
    SessionKeyInputs::Addresses const& stored, std::uint32_t generation,
    gsl::span<const std::uint8_t> sender, std::uint32_t selector) {
  auto& prepared = PreparedSessionKeys::ForThisThread();
  // A miss derives from what is stored at that moment, which may be newer than the addresses
  // passed in.
  if (auto* held = prepared.Find(stored, sender, selector)) return *held;
  // Not held: the inputs are taken again, with the references that keep
  // them alive through the derivation.
  return prepared.Get(sessionInputs(generation), sender, selector);
}

SessionKeyInputs StandaloneE2EEMeetingCrypto::sessionInputs(const MeetingKey& key) {
  // For a key that is in no generation's slot, such as one shared with a single peer. It is copied
  // before the lock, so that only the ids are taken under it.
  StoredKey stored = storedKey(key.key);
  std::lock_guard<std::mutex> lock(key_mutex_);
  return {std::move(stored), meeting_id_, meeting_uuid_};
}

void StandaloneE2EEMeetingCrypto::setMeetingIds(const std::string& meeting_id,
                                                const std::string& meeting_uuid) {
  // Once swapped these hold the old ids, let go after the lock.
  StoredText id = std::make_shared<const std::string>(meeting_id);
  StoredText uuid = std::make_shared<const std::string>(meeting_uuid);
  std::lock_guard<std::mutex> lock(key_mutex_);
  // Both ids change under one lock, so a reader never pairs a new id with an old uuid.
  meeting_id_.swap(id);
  meeting_uuid_.swap(uuid);
  // Session keys depend on the ids too, so the cached addresses must go stale although no meeting
  // key changed.
  restampLocked();
}

void StandaloneE2EEMeetingCrypto::log(const char* operation, int line,
                                      const std::string& text) const {
  if (!log_) return;
  try {
    // The number marks the place within the operation and is not a source line; a failed
    // encryption reads "Encrypt:2: failed to encrypt: " and then the cause. The callback gets a
    // pointer valid only during the call, so it must copy text it wants to keep.
    const std::string entry = std::string(operation) + ":" + std::to_string(line) + ": " + text;
    log_(entry.c_str());
  } catch (...) {
    // A log line that cannot be built or delivered is dropped: logging
    // never turns into a failure of the operation.
  }
}

void StandaloneE2EEMeetingCrypto::logFailure(const char* operation, int line,
                                             const char* what) const {
  // To be called from inside a catch block, since the cause is taken from the exception being
  // handled. Without a callback the message is not even built.
  if (!log_) return;
  try {
    // The text is put together before log's own try block is entered, so a failure to build it has
    // to be caught here.
    log(operation, line, what + GetExceptionMessage(std::current_exception()));
  } catch (...) {
  }
}

}  // namespace jexobase::aesgcm
