#pragma once

// What the media crypto tests share: a log sink, the meeting-key command a
// meeting sends, and packet-level calls that return their bytes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting_crypto_sa_e2ee.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Collects the lines of a log callback; safe from several threads.
class LogSink {
 public:
  aesgcm::StandaloneE2EEMeetingCrypto::LogCallback Callback();
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline constexpr char kMeetingId[] = "meeting-id-1";
inline constexpr char kMeetingUuid[] = "meeting-uuid-1";

// 32 bytes, all `fill`.
std::vector<uint8_t> MeetingKeyBytes(uint8_t fill);

// A serialised MeetingCryptoMessage carrying one meeting-key command.
std::string KeyCommand(const std::vector<uint8_t>& key, uint32_t generation, uint64_t delay_ms,
                       const std::string& meeting_id = kMeetingId,
                       const std::string& meeting_uuid = kMeetingUuid);

void Deliver(aesgcm::IE2EEMeetingCrypto& crypto, const std::string& message);

// The packet, or nothing when Encrypt returns false.
std::optional<std::vector<uint8_t>> EncryptPacket(aesgcm::IE2EEMeetingCrypto& crypto,
                                                  const std::vector<uint8_t>& plaintext,
                                                  const std::vector<uint8_t>& sender,
                                                  uint32_t selector, uint32_t prefix_size);

// The plaintext, or nothing when Decrypt returns false.
std::optional<std::vector<uint8_t>> DecryptPacket(aesgcm::IE2EEMeetingCrypto& crypto,
                                                  const std::vector<uint8_t>& packet,
                                                  const std::vector<uint8_t>& sender,
                                                  uint32_t selector, uint32_t prefix_size);

// A stand-alone object over a manual clock, logging into its own sink.
struct MediaCryptoUnderTest {
  MediaCryptoUnderTest();

  ManualClock clock;
  LogSink log;
  aesgcm::StandaloneE2EEMeetingCrypto crypto;
};

}  // namespace jexobase::testing
