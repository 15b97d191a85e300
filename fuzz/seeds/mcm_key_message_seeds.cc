// Seeds of the conference-manager key message target: meeting-key commands
// as the conference manager sends them, a message with another command, and
// one that does not parse.

#include <string>

#include "client/meeting_crypto.pb.h"
#include "fuzz_seeds.h"

namespace jexobase::fuzz_seeds {

Seeds McmKeyMessageSeeds() {
  Seeds seeds;
  client::MeetingCryptoMessage key;
  key.set_version(1);
  client::MeetingCryptoMessageE2EEMeetingKey& command = *key.mutable_e2ee_mk();
  command.set_key(std::string(32, '\x6b'));
  command.set_generation(3);
  command.set_delay_ms(1500);
  command.set_meeting_id("meeting-1");
  command.set_meeting_uuid("meeting-uuid-1");
  seeds["meeting_key"] = key.SerializeAsString();
  command.clear_key();
  command.clear_delay_ms();
  seeds["meeting_key_without_key"] = key.SerializeAsString();
  client::MeetingCryptoMessage role;
  role.mutable_set_role()->set_role(2);
  seeds["other_command"] = role.SerializeAsString();
  seeds["unparsable"] = "\xff\xff";
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
