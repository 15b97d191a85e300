#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/meeting_key.h"
#include "api/meeting_participant.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "meeting/encrypt_key_scheduler.h"
#include "meeting/meeting_crypto_sa_e2ee.h"

namespace jexobase {

class Meeting;

namespace aesgcm {

// The media crypto of one Meeting: its identity strings come from the
// meeting's description and its keys from the meeting, generation by
// generation. The host uses it like a stand-alone object; only the meeting
// and its components call the operations that reach back into the meeting,
// so the host may keep it for media after the meeting is gone. Once the
// meeting has gone, those operations refuse, as for a crypto made without
// one.
class E2EEMeetingCrypto : public StandaloneE2EEMeetingCrypto {
 public:
  // The meeting is not owned; it calls MeetingGone before it frees anything.
  E2EEMeetingCrypto(const LogCallback& log, Meeting* meeting);
  E2EEMeetingCrypto(const LogCallback& log, Meeting* meeting,
                    std::unique_ptr<EncryptKeyScheduler>&& scheduler);

  // The meeting's last step, once none of its threads runs: nothing reaches
  // it from here on.
  void MeetingGone();

  // Fetches the generation's key from the meeting and schedules it; every
  // failure is only logged.
  virtual void Schedule(std::uint32_t generation, std::uint64_t delay_ms);
  // The same for a generation below the one in use, switched to at once:
  // the successor's key in place of one this device made in a lead it gave
  // up, which no list announced.
  virtual void MoveBackTo(std::uint32_t generation);
  virtual MeetingKey GetMeetingKey(std::uint32_t generation);

  // The package carries no generation: encrypting returns the one used (0
  // for the key shared with `peer`), and decrypting is told it.
  ErrorOrResult<std::uint32_t, ErrorDesc> EncryptForConfMgr(
      std::string& out, const std::string& payload, const std::string& sender_id,
      std::uint32_t session_selector, const std::optional<MeetingParticipant>& peer);
  bool DecryptForConfMgr(std::string& out, const std::string& package, const std::string& sender_id,
                         std::uint32_t session_selector, const std::uint32_t& generation,
                         const std::optional<MeetingParticipant>& peer);

 private:
  void init();
  // Tells the meeting, once a key is taken, the oldest generation a packet
  // may still name, so that its seed store forgets the keys before it.
  void tellOldestForDecrypt();

  std::atomic<Meeting*> meeting_;
};

}  // namespace aesgcm
}  // namespace jexobase
