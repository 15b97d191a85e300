#pragma once

// What a hostile fourth instance puts before a meeting through its host:
// a heartbeat in the leader's name that nobody signed, a list that a
// participant who does not lead signed in its own name, a key pack whose
// meeting binding no trusted key-server key signed, a latest generation the
// leader never made, and mappings that name no key pack.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "api/user_id.h"
#include "client/meeting.pb.h"
#include "support/test_server_key.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// The leader's stored heartbeat `stored` (version byte included) one step
// on: its counter, previous-heartbeat hash and annex are in order, only the
// signature is nobody's. Version byte included.
std::vector<std::uint8_t> ForgeNextHeartbeat(std::vector<std::uint8_t> const& stored);

// A list led in the name of the participant whose stored key pack is
// `key_pack` (version byte included), signed by its device `signer` as a
// leader signs: one link holding `state` after the link named `prev` (none
// when empty), its annex naming prev, and a heartbeat `counter` whose tail
// is that link, whose version is the state's, and whose previous heartbeat
// and key sequence are those of the stored heartbeat `previous` (the first
// heartbeat, key sequence 0, when empty), dated `monotonic_time` by the
// signer's clock. The link's key and stored bytes, and the heartbeat's
// (version bytes included).
struct ForgedList {
  std::string link_key;
  std::vector<std::uint8_t> link_value;
  std::vector<std::uint8_t> heartbeat;
};
ForgedList ForgeListSignedBy(MeetingDesc const& meeting, DeviceKey const& signer,
                             std::vector<std::uint8_t> const& key_pack, client::LPLState state,
                             std::string const& prev, std::uint32_t counter,
                             std::vector<std::uint8_t> const& previous,
                             std::int64_t monotonic_time = 0);

// The meeting values, in the order to write them, that splice a fabricated
// link before the stored link `stored` (version byte included): a link
// holding `state` that leads back to the stored link's prev, its annex
// naming that prev, and the stored link with its prev rewritten to the
// fabricated one, its state (and so its key and hash) untouched.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> SpliceLinkBefore(
    std::vector<std::uint8_t> const& stored, client::LPLState state);

// A key pack of `participant` (user `uid`) whose binding a key-server key
// outside the test PKI signed, for a lifespan around `now`: the meeting
// value its author's host stores and the "pkp" item that names it, and its
// hash as a list names it (32 bytes). `binder` signs instead when given.
struct ForgedKeyPack {
  std::string hash;
  std::string key;
  std::vector<std::uint8_t> value;
  BulletinBoardItem mapping;
};
ForgedKeyPack ForgeKeyPack(MeetingDesc const& meeting, MeetingParticipant const& participant,
                           UserID const& uid, std::int64_t now,
                           TestServerKey const* binder = nullptr);

// The stored key pack `stored` of `participant` (user `uid`; version byte
// included) bound again by `binder` for a lifespan around `now`, as a key
// server may sign a device's binding request once more: the same device
// key, request signature and pack key, a new lifespan and so a new hash.
ForgedKeyPack RebindKeyPack(MeetingDesc const& meeting, MeetingParticipant const& participant,
                            UserID const& uid, std::vector<std::uint8_t> const& stored,
                            std::int64_t now, TestServerKey const& binder);

// An entry of a list's left or kicked members naming participant `p` of
// user `uid`, its annex digest stored.
client::LPLPastMember PastMemberOf(MeetingParticipant const& p, std::string const& uid);

// "mkg" naming `generation`, as the host stores it. Version byte included.
std::vector<std::uint8_t> ForgeLatestGeneration(std::uint32_t generation);

// A "pkp" mapping by `author` naming a key pack that no meeting value
// holds; `which` tells several apart.
BulletinBoardItem ForgeKeyPackMapping(MeetingParticipant const& author, std::uint8_t which);

}  // namespace jexobase::testing
