#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <gsl/span>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/i_e2ee_meeting_crypto.h"
#include "api/meeting_key.h"
#include "core/clock.h"
#include "meeting/aesivtracker.h"
#include "meeting/encrypt_key_scheduler.h"
#include "meeting/session_key_inputs.h"
#include "zududur/cpp/aes_gcm.h"

namespace jexobase::aesgcm {

// Media crypto that knows no meeting: it is fed the meeting keys by the
// meeting-crypto messages the host forwards to it, keeps every key it was
// given by generation, and lets its scheduler decide which generation
// encrypts and which decrypt.
class StandaloneE2EEMeetingCrypto : public IE2EEMeetingCrypto {
 public:
  // Receives every log line, "Operation:N: text"; may be empty.
  using LogCallback = std::function<void(const char*)>;

  // Schedules generations on a system clock of its own.
  explicit StandaloneE2EEMeetingCrypto(const LogCallback& log);
  StandaloneE2EEMeetingCrypto(const LogCallback& log,
                              std::unique_ptr<EncryptKeyScheduler>&& scheduler);
  ~StandaloneE2EEMeetingCrypto() override;

  StandaloneE2EEMeetingCrypto(const StandaloneE2EEMeetingCrypto&) = delete;
  StandaloneE2EEMeetingCrypto& operator=(const StandaloneE2EEMeetingCrypto&) = delete;

  void MessageFromIMeeting(const std::uint8_t* data, std::uint32_t size) override;
  bool ExtractMeetingKeyFromMCMMessage(std::string& key, std::uint32_t& generation,
                                       std::uint64_t& delay_ms, const std::uint8_t* data,
                                       std::uint32_t size) override;
  bool Encrypt(std::uint8_t* out, std::uint32_t* out_size, const std::uint8_t* plaintext,
               std::uint32_t plaintext_size, const std::uint8_t* sender_id,
               std::uint32_t sender_id_size, std::uint32_t session_selector,
               std::uint32_t prefix_size) override;
  bool Decrypt(std::uint8_t* out, std::uint32_t* out_size, const std::uint8_t* packet,
               std::uint32_t packet_size, const std::uint8_t* sender_id,
               std::uint32_t sender_id_size, std::uint32_t session_selector,
               std::uint32_t prefix_size) override;
  std::uint32_t GetEncryptGeneration() override;
  std::uint32_t GetLatestGeneration() override;
  std::uint32_t GetGeneration(const std::uint8_t* packet, std::uint32_t packet_size,
                              std::uint32_t prefix_size) override;
  bool CiphertextSizeEstimate(std::uint32_t& out, std::uint32_t plaintext_size,
                              std::uint32_t prefix_size) override;
  bool PlaintextSizeEstimate(std::uint32_t& out, const std::uint8_t* packet,
                             std::uint32_t packet_size, std::uint32_t prefix_size) override;

  // Stores the key (replacing one of the same generation) and schedules its
  // generation. The key stays stored when the scheduler refuses it (an older
  // generation) or the delay is too long to be a clock time; the error then
  // reaches the caller.
  void scheduleMeetingKey(const MeetingKey& key, std::uint32_t generation, std::uint64_t delay_ms);
  // Stores the key and makes its generation the one in use at once,
  // though it is below the one in use (EncryptKeyScheduler::MoveBackTo).
  void moveBackToMeetingKey(const MeetingKey& key, std::uint32_t generation);
  bool HasMeetingKey(const std::uint32_t& generation);
  EncryptKeyScheduler* GetEKS() const { return scheduler_.get(); }

 protected:
  using StoredKey = SessionKeyInputs::StoredKey;
  using StoredText = SessionKeyInputs::StoredText;

  // The key of `generation` and the meeting's two ids, copied under the key
  // mutex; throws code 3005 when the key is not stored.
  SessionKeyInputs sessionInputs(std::uint32_t generation);
  // Their addresses alone, read under the key mutex, or without it when
  // this thread read them last and the keys and ids have not changed since;
  // throws as above. Only good for matching the keys this thread holds
  // within the same call.
  SessionKeyInputs::Addresses storedAddresses(std::uint32_t generation);
  // The calling thread's prepared session key of `sender` and `selector`
  // under the inputs at `stored`, which were those of `generation`: the one
  // it holds, or else one derived from the inputs of `generation`.
  jexobox::encryption::symmetric::aesgcm::PreparedKey& preparedSessionKey(
      SessionKeyInputs::Addresses const& stored, std::uint32_t generation,
      gsl::span<const std::uint8_t> sender, std::uint32_t selector);
  // A key that is not stored here, with the meeting's two ids.
  SessionKeyInputs sessionInputs(const MeetingKey& key);
  // Replaces the meeting's two ids, which every later session key binds.
  void setMeetingIds(const std::string& meeting_id, const std::string& meeting_uuid);
  AESIVTracker& ivTracker() { return iv_tracker_; }
  // Writes "operation:line: " + text to the log callback, when there is one.
  void log(const char* operation, int line, const std::string& text) const;
  // log with `what` followed by the text of the exception being handled.
  void logFailure(const char* operation, int line, const char* what) const;

 private:
  // scheduleMeetingKey for a key already in its stored form.
  void storeAndSchedule(StoredKey stored, std::uint32_t generation, std::uint64_t delay_ms);
  // Stores the key of `generation`, replacing one held.
  void storeKey(StoredKey stored, std::uint32_t generation);
  // The stored key of `generation`, key_mutex_ held; throws code 3005.
  const StoredKey& storedKeyLocked(std::uint32_t generation) const;
  // Gives keys_stamp_ a value never used before, key_mutex_ held. Called
  // before a replaced key or id is let go: a thread that still reads the
  // old stamp then still finds the old objects alive.
  void restampLocked();

  std::mutex key_mutex_;
  LogCallback log_;
  SystemClock clock_;
  AESIVTracker iv_tracker_;
  std::unique_ptr<EncryptKeyScheduler> scheduler_;
  // Guarded by key_mutex_: every key received, by generation; never shrinks.
  std::unordered_map<std::uint32_t, StoredKey> keys_;
  std::uint32_t latest_generation_ = 0;
  StoredText meeting_id_ = std::make_shared<const std::string>();
  StoredText meeting_uuid_ = std::make_shared<const std::string>();
  // Changes, under key_mutex_, whenever keys_ or the ids do; unique across
  // all objects, so that it stands for one state of one object's keys.
  std::atomic<std::uint64_t> keys_stamp_;
};

}  // namespace jexobase::aesgcm
