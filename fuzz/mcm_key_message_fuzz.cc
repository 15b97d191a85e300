// A conference manager's message to the meeting, as arbitrary bytes, read
// for its meeting key through the host's IMeeting of a hub participant. It
// gives a key exactly when the bytes are a meeting-crypto message with a
// meeting-key command, and then the command's key, generation and delay;
// anything else is an error answer, never an exception or a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/meeting_key.h"
#include "client/meeting_crypto.pb.h"
#include "meeting/meeting_adapter.h"
#include "support/meeting_hub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jexobase;
  // The read changes nothing in the meeting: one hub serves every input.
  static testing::MeetingHub* hub = new testing::MeetingHub(1);
  const std::string message(reinterpret_cast<const char*>(data), size);

  MeetingKey key;
  std::uint32_t generation = 0;
  std::uint64_t delay_ms = 0;
  const ErrorOrResult<std::nullptr_t> result =
      (*hub)[0].Adapter().ExtractMeetingKeyFromMCMMessage(key, generation, delay_ms, message);

  client::MeetingCryptoMessage parsed;
  const bool command = parsed.ParseFromString(message) && parsed.has_e2ee_mk();
  if (result.is_result() != command) __builtin_trap();
  if (command) {
    const std::string& want = parsed.e2ee_mk().key();
    if (std::vector<std::uint8_t>(want.begin(), want.end()) != key.key ||
        generation != parsed.e2ee_mk().generation() || delay_ms != parsed.e2ee_mk().delay_ms()) {
      __builtin_trap();
    }
  }
  return 0;
}
