// Seeds of the chain-walk target: chains that play back, resume after the
// link applied last, or fail each of the walk's checks.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "client/meeting.pb.h"
#include "core/proto_serialize.h"
#include "fuzz_seeds.h"
#include "lpl_chain_walk_input.h"

namespace jexobase::fuzz_seeds {

namespace {

using fuzz_input::WalkInput;
using fuzz_input::WalkLink;

// The target's key packs by their one-byte names.
constexpr char kLeader = 0;
constexpr char kFirst = 1;
constexpr char kSecond = 2;
constexpr char kThird = 3;
constexpr char kFirstsOtherPack = 4;
constexpr char kRefusedPack = 5;

// Members by the packs they name, each with `name` when one is given.
client::LPLState keyed(std::initializer_list<char> packs, const std::string& name = "") {
  client::LPLState state;
  for (const char pack : packs) {
    client::LPLMember* member = state.add_keyed();
    member->set_key_pack_hash(std::string(1, pack));
    if (!name.empty()) member->mutable_profile()->set_user_name(name);
  }
  return state;
}

// The first of the target's other participants gone from `state`, named
// as its key pack is.
client::LPLState firstLeft(client::LPLState state = {}) {
  client::LPLPastMember* gone = state.add_left();
  gone->set_meeting_user_id(std::string(1, kFirst));
  gone->mutable_profile()->set_user_name("p0");
  state.mutable_annex_1()->set_left_total(1);
  return state;
}

WalkLink linkOf(const client::LPLState& state, bool merged = false) {
  WalkLink link;
  link.merged = merged;
  link.body = protoSerializeToString(state);
  return link;
}

// Each link onto the one before: a list that grows by publications.
WalkInput growing(std::initializer_list<client::LPLState> states) {
  WalkInput input;
  for (const client::LPLState& state : states) input.links.push_back(linkOf(state, true));
  return input;
}

std::string encoded(const WalkInput& input) { return fuzz_input::EncodeWalkInput(input); }

}  // namespace

Seeds LplChainWalkSeeds() {
  Seeds seeds;
  const WalkInput played = growing({keyed({kLeader, kFirst}), keyed({kSecond}), keyed({kThird})});
  seeds["played_back"] = encoded(played);

  WalkInput resumed = played;
  resumed.two_heartbeats = true;
  resumed.first_named = 1;
  // The third link renames the members the second held.
  resumed.links[2] = linkOf(keyed({kLeader, kFirst, kSecond}, "renamed"));
  resumed.links.push_back(linkOf(keyed({kThird}), true));
  seeds["resumed_after_applied_tail"] = encoded(resumed);

  WalkInput departed = played;
  departed.two_heartbeats = true;
  departed.first_named = 1;
  departed.links.push_back(linkOf(firstLeft(keyed({kLeader, kSecond, kThird}))));
  departed.links.push_back(linkOf(keyed({kLeader, kSecond, kThird, kFirst})));
  seeds["departed_and_back"] = encoded(departed);
  // Refused after the departure was played back.
  WalkInput departed_refused = departed;
  departed_refused.version_past_link = true;
  seeds["departed_then_refused"] = encoded(departed_refused);
  // A refused update whose only change is a departure: C holds the whole
  // list, then refuses the link that has the first participant leave.
  WalkInput only_departed = departed;
  only_departed.links.pop_back();
  only_departed.first_named = 2;
  only_departed.version_past_link = true;
  seeds["only_a_departure_refused"] = encoded(only_departed);

  // C already holds every participant, and refuses the update that has
  // the first of them leave.
  WalkInput held;
  held.holds_list = true;
  held.version_past_link = true;
  held.links.push_back(linkOf(firstLeft(), true));
  seeds["held_list_departure_refused"] = encoded(held);

  WalkInput gap = played;
  gap.links[2].version_step = 2;
  seeds["version_gap"] = encoded(gap);

  WalkInput resume_gap = played;
  resume_gap.two_heartbeats = true;
  resume_gap.first_named = 0;
  resume_gap.links[1].version_step = 2;
  resume_gap.links[2].version_step = 0;
  seeds["resume_gap"] = encoded(resume_gap);

  WalkInput past_link = played;
  past_link.version_past_link = true;
  seeds["tail_version_past_link"] = encoded(past_link);

  WalkInput unchained = played;
  unchained.links[2].state_prev_as_given = true;
  seeds["prev_not_named_by_state"] = encoded(unchained);

  WalkInput undigested = played;
  undigested.links[1] = linkOf(firstLeft(), true);
  undigested.links[1].digests_as_given = true;
  seeds["annex_undigested"] = encoded(undigested);

  // The second link takes the first's place in the store; the third leads
  // back to the first.
  WalkInput replaced = played;
  replaced.links[1].prev = WalkLink::Prev::kNone;
  replaced.links[1].stored = WalkLink::Stored::kUnderBefore;
  replaced.links[2].prev = WalkLink::Prev::kBack;
  replaced.links[2].back = 2;
  seeds["hash_mismatch"] = encoded(replaced);

  WalkInput missing = played;
  missing.links[1].stored = WalkLink::Stored::kMissing;
  seeds["link_missing"] = encoded(missing);

  WalkInput body = played;
  body.links[1].stored = WalkLink::Stored::kBodyAsLink;
  seeds["body_as_link"] = encoded(body);

  WalkInput short_prev = played;
  short_prev.links[2].prev = WalkLink::Prev::kText;
  short_prev.links[2].prev_text = "abc";
  seeds["short_prev"] = encoded(short_prev);

  seeds["two_packs_of_one_participant"] =
      encoded(growing({keyed({kLeader, kFirst}), keyed({kFirstsOtherPack})}));
  seeds["refused_pack"] = encoded(growing({keyed({kLeader, kRefusedPack}), keyed({kSecond})}));
  seeds["leader_not_keyed"] = encoded(growing({keyed({kFirst}), keyed({kSecond})}));

  client::LPLState wrong_length = keyed({kLeader});
  wrong_length.add_keyed()->set_key_pack_hash("short");
  seeds["wrong_length_pack_hash"] = encoded(growing({wrong_length}));
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
