#pragma once

// What a hostile fourth instance puts before a meeting through its host:
// a heartbeat in the leader's name that nobody signed, and a key pack whose
// meeting binding no trusted key-server key signed.

#include <cstdint>
#include <string>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/user_id.h"

namespace jexobase::testing {

// The leader's stored heartbeat `stored` (version byte included) one step
// on: its counter, previous-heartbeat hash and annex are in order, only the
// signature is nobody's. Version byte included.
std::vector<std::uint8_t> ForgeNextHeartbeat(std::vector<std::uint8_t> const& stored);

// A key pack of `participant` (user `uid`) whose binding a key-server key
// outside the test PKI signed, for a lifespan around `now`: the meeting
// value its author's host stores and the "pkp" item that names it, and its
// hash as a list names it (32 bytes).
struct ForgedKeyPack {
  std::string hash;
  std::string key;
  std::vector<std::uint8_t> value;
  BulletinBoardItem mapping;
};
ForgedKeyPack ForgeKeyPack(MeetingDesc const& meeting, MeetingParticipant const& participant,
                           UserID const& uid, std::int64_t now);

}  // namespace jexobase::testing
