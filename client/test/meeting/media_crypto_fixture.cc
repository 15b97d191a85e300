#include "media_crypto_fixture.h"

#include "client/meeting_crypto.pb.h"
#include "meeting/encrypt_key_scheduler.h"

namespace jexobase::testing {

aesgcm::StandaloneE2EEMeetingCrypto::LogCallback LogSink::Callback() {
  return [this](const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> LogSink::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void LogSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::vector<uint8_t> MeetingKeyBytes(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

std::string KeyCommand(const std::vector<uint8_t>& key, uint32_t generation, uint64_t delay_ms,
                       const std::string& meeting_id, const std::string& meeting_uuid) {
  client::MeetingCryptoMessage message;
  auto* command = message.mutable_e2ee_mk();
  command->set_key(std::string(key.begin(), key.end()));
  command->set_generation(generation);
  command->set_delay_ms(delay_ms);
  command->set_meeting_id(meeting_id);
  command->set_meeting_uuid(meeting_uuid);
  return message.SerializeAsString();
}

void Deliver(aesgcm::IE2EEMeetingCrypto& crypto, const std::string& message) {
  crypto.MessageFromIMeeting(reinterpret_cast<const uint8_t*>(message.data()),
                             static_cast<uint32_t>(message.size()));
}

std::optional<std::vector<uint8_t>> EncryptPacket(aesgcm::IE2EEMeetingCrypto& crypto,
                                                  const std::vector<uint8_t>& plaintext,
                                                  const std::vector<uint8_t>& sender,
                                                  uint32_t selector, uint32_t prefix_size) {
  std::vector<uint8_t> out(plaintext.size() + 64);
  uint32_t size = 0;
  if (!crypto.Encrypt(out.data(), &size, plaintext.data(), static_cast<uint32_t>(plaintext.size()),
                      sender.data(), static_cast<uint32_t>(sender.size()), selector, prefix_size)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::vector<uint8_t>> DecryptPacket(aesgcm::IE2EEMeetingCrypto& crypto,
                                                  const std::vector<uint8_t>& packet,
                                                  const std::vector<uint8_t>& sender,
                                                  uint32_t selector, uint32_t prefix_size) {
  std::vector<uint8_t> out(packet.size());
  uint32_t size = 0;
  if (!crypto.Decrypt(out.data(), &size, packet.data(), static_cast<uint32_t>(packet.size()),
                      sender.data(), static_cast<uint32_t>(sender.size()), selector, prefix_size)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

MediaCryptoUnderTest::MediaCryptoUnderTest()
    : crypto(log.Callback(), encryptKeySchedulerFactory(&clock)) {}

}  // namespace jexobase::testing
