#pragma once

// What a hostile fourth instance puts before a meeting through its host:
// a heartbeat in the leader's name that nobody signed, a key pack whose
// meeting binding no trusted key-server key signed, a latest generation the
// leader never made, and mappings that name no key pack.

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

// "mkg" naming `generation`, as the host stores it. Version byte included.
std::vector<std::uint8_t> ForgeLatestGeneration(std::uint32_t generation);

// A "pkp" mapping by `author` naming a key pack that no meeting value
// holds; `which` tells several apart.
BulletinBoardItem ForgeKeyPackMapping(MeetingParticipant const& author, std::uint8_t which);

}  // namespace jexobase::testing
