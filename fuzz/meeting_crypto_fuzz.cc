// Bytes from the host's media threads and the meeting side into the media
// crypto object: the first byte picks the prefix size (valid or not), the
// rest is a meeting-crypto message to one fresh object and a packet to a
// keyed one. Nothing may crash or throw, and no packet may decrypt: the
// keyed object's meeting key is drawn fresh for each run, so no input can
// have been made under it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/meeting_crypto.pb.h"
#include "meeting/meeting_crypto_sa_e2ee.h"
#include "zududur/cpp/random_bytes.h"

namespace {

using jexobase::aesgcm::StandaloneE2EEMeetingCrypto;

const std::vector<uint8_t> kSender = {0x01, 0x02, 0x03};
constexpr uint32_t kSelector = 1;

StandaloneE2EEMeetingCrypto& KeyedObject() {
  static StandaloneE2EEMeetingCrypto* crypto = [] {
    auto* object = new StandaloneE2EEMeetingCrypto(nullptr);
    std::string key(32, '\0');
    jexobase::jexobox::random::random_bytes(reinterpret_cast<uint8_t*>(key.data()), key.size());
    for (const uint32_t generation : {1u, 256u}) {
      client::MeetingCryptoMessage message;
      auto* command = message.mutable_e2ee_mk();
      command->set_key(key);
      command->set_generation(generation);
      command->set_meeting_id("fuzz-meeting");
      command->set_meeting_uuid("fuzz-meeting-uuid");
      const std::string bytes = message.SerializeAsString();
      object->MessageFromIMeeting(reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()));
    }
    return object;
  }();
  return *crypto;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t prefix = data[0] % 8;
  const uint8_t* body = data + 1;
  const auto body_size = static_cast<uint32_t>(size - 1);

  StandaloneE2EEMeetingCrypto fresh(nullptr);
  fresh.MessageFromIMeeting(body, body_size);
  std::string key;
  uint32_t generation = 0;
  uint64_t delay_ms = 0;
  fresh.ExtractMeetingKeyFromMCMMessage(key, generation, delay_ms, body, body_size);

  StandaloneE2EEMeetingCrypto& keyed = KeyedObject();
  keyed.GetGeneration(body, body_size, prefix);
  uint32_t estimate = 0;
  keyed.PlaintextSizeEstimate(estimate, body, body_size, prefix);
  // No plaintext is longer than its packet.
  std::vector<uint8_t> out(body_size + 1);
  uint32_t out_size = 0;
  if (keyed.Decrypt(out.data(), &out_size, body, body_size, kSender.data(),
                    static_cast<uint32_t>(kSender.size()), kSelector, prefix)) {
    __builtin_trap();
  }
  return 0;
}
