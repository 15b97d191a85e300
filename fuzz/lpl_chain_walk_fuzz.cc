// A follower's chain walk over links the fuzzer makes, behind heartbeats the
// leader signed. The input (lpl_chain_walk_input.h) gives the links: their
// states, versions and prevs, and how the host stores each; the target
// makes them as the leader would unless the input says otherwise, stores
// them in the host's meeting values, and has leader B sign one or two
// heartbeats naming links of them, which follower C applies through the
// worker's heartbeat path: the heartbeat checks, the walk with its version
// checks, the key packs warmed for the playback and the playback.
//
// The members' key packs are the fixture's: a key-pack hash of one byte or
// of 32 names one of them by its first byte (B's, three other participants',
// a second pack of the first of those, and one whose stored pack is not
// the one its hash names); any other length stays as it is. So no playback
// waits for a pack that never comes. Likewise a past member (left or
// kicked) whose meeting user id is one byte is the fixture's participant
// that byte names, modulo four (B and the three, as their packs are
// named): its user id, hardware id, meeting user id and node id are that
// participant's, its other fields as given. So a link can have a keyed
// member leave without spelling out who it is.
//
// Whatever the links, each heartbeat either applies or fails with the
// library's own errors; a failed one leaves C's list, tail and user ids as
// they were, leaves C's participant-information sender holding exactly the
// participants its list keys, records no departure, binds no participant
// to a key pack it was not bound to, and leaves the queue of heartbeats
// (which holds one waiting heartbeat for each applied) as it was; and an
// applied one leaves the list that the links, played back
// oldest first one member at a time, make from the list before it: the
// walk's shortcuts (places compared while reading, packs resolved once)
// change nothing.
//
// Each input starts from a C that has applied nothing, with an empty
// key-pack cache, or, when it asks, from a C holding the fixture's list:
// one more heartbeat first, naming a link that keys B and the three, which
// the input's links follow. It leaves no runner and no link value behind.
// The links go straight into the host's store, unrecorded and unannounced,
// and C's work runs on the fuzzer's thread, the host answering its reads
// in place: no read waits for a Heartbeat, and little of an input's
// coverage depends on how threads were scheduled. What the fixtures record
// for tests (log lines, host calls) is bounded or cleared, as no run reads
// it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/meeting.pb.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "lpl_chain_walk_input.h"
#include "meeting/lpl.h"
#include "meeting/lpl_chain_env.h"
#include "meeting/pkps.h"
#include "support/test_key_pack.h"
#include "util/build_switches.h"
#include "util/compression.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/crypto_exception.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace {

using namespace jexobase;
using fuzz_input::WalkInput;
using fuzz_input::WalkLink;
using jexobase::testing::KeyPackMeetingValue;
using jexobase::testing::LplChainEnv;
using jexobase::testing::OpenRunner;

// A bound on the links of an input, and on what they hold together,
// uncompressed: far below the ten thousand a walk reads, so that no input
// costs much more than another. The walk's own length check is a unit
// test's.
constexpr std::size_t kMaxLinks = 256;
constexpr std::size_t kMaxLinkBytes = 16 << 20;
// What the logger keeps of its lines.
constexpr std::size_t kKept = 64;

// What the fixtures find wrong (a runner that returned without its lock,
// work that never finished) ends the run as a crash, which the fuzzer
// keeps the input of.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) std::abort();
  }
};

// C following B, and the key packs the links' members may name, as their
// raw hashes; made once per process, as making the packs costs keys.
struct Walk {
  Walk() {
    env.le.env.user.logger.KeepLatest(kKept);
    // Nothing moves the clock, and B's worker has nothing to do: no thread
    // wakes to re-check on its own, which would add coverage by the clock.
    env.le.env.user.clock.Freeze();
    env.le.StopWorker();
    pool.push_back(env.le.leader.leader.get_pkp_hash());
    const std::vector<ParticipantInfoUser> users = env.le.KeyedUsers(3);
    for (const ParticipantInfoUser& user : users) pool.push_back(user.get_pkp_hash());
    members.push_back(env.le.leader.leader);
    members.insert(members.end(), users.begin(), users.end());
    pool.push_back(env.le.KeyedUser(users[0].get_participant()).get_pkp_hash());
    // A genuine pack stored under a hash that is not its own.
    const client::ParticipantKeyPackP2 pack =
        env.le.env.PackOf(env.le.env.a, env.le.env.device_a).Build();
    PKP::Hash refused = ParticipantKeyPacks::MakeHash(pack);
    refused[0] ^= 1;
    env.le.env.app.SetMeetingValue(pkpHashToMeetingValueKey(refused),
                                   KeyPackMeetingValue(pack).value);
    pool.push_back(hashToProtoBytes(refused));
    client::LPLState everyone;
    for (std::size_t named = 0; named < members.size(); ++named) {
      everyone.add_keyed()->set_key_pack_hash(std::string(1, static_cast<char>(named)));
    }
    held_list.body = protoSerializeToString(everyone);
  }

  LplChainEnv env;
  std::vector<std::string> pool;
  // Every participant a link can key.
  std::vector<ParticipantInfoUser> members;
  // The first link of an input whose C holds a list: every member keyed.
  WalkLink held_list;
};

Walk& walk() {
  static Walk* const made = [] {
    setIsTesting(true);
    ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
    auto* w = new Walk();
    // Ends the runners' threads before the process's statics go.
    std::atexit([] { delete made; });
    return w;
  }();
  return *made;
}

struct MadeLink {
  client::LPLChainLink link;
  std::string hash;
};

class Chain {
 public:
  explicit Chain(Walk& w) : w_(w) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() {
    w_.env.le.env.app.DropValues(keys_);
    w_.env.le.env.app.log().Clear();
  }

  // Makes and stores the links of `input`, up to the bounds.
  void Make(const WalkInput& input) {
    for (const WalkLink& record : input.links) {
      for (std::size_t copy = 0; copy <= record.copies; ++copy) {
        if (links_.size() == kMaxLinks || bytes_ > kMaxLinkBytes) return;
        add(record);
      }
    }
  }

  const std::vector<MadeLink>& links() const { return links_; }

 private:
  std::string poolHash(const std::string& given) const {
    if (given.size() != 1 && given.size() != 32) return given;
    return w_.pool[static_cast<std::uint8_t>(given[0]) % w_.pool.size()];
  }

  void nameFromPool(client::LPLPastMember& member) const {
    if (member.meeting_user_id().size() != 1) return;
    const ParticipantInfoUser& named =
        w_.members[static_cast<std::uint8_t>(member.meeting_user_id()[0]) % w_.members.size()];
    const MeetingParticipant& participant = named.get_participant();
    member.set_user_id(named.get_uid());
    member.set_hardware_id(participant.hardware_id);
    member.set_meeting_user_id(participant.meeting_user_id.toString());
    member.set_node_id(participant.unique_id);
  }

  std::string prevOf(const WalkLink& record) const {
    switch (record.prev) {
      case WalkLink::Prev::kBefore:
        return links_.empty() ? "" : links_.back().hash;
      case WalkLink::Prev::kNone:
        return "";
      case WalkLink::Prev::kBack:
        if (record.back == 0 || record.back > links_.size()) return "";
        return links_[links_.size() - record.back].hash;
      case WalkLink::Prev::kText:
        break;
    }
    return record.prev_text;
  }

  void add(const WalkLink& record) {
    // Whatever part of the body parses is what the leader wrote.
    client::LPLState body;
    static_cast<void>(body.ParseFromString(record.body));
    for (client::LPLMember& member : *body.mutable_keyed()) {
      member.set_key_pack_hash(poolHash(member.key_pack_hash()));
    }
    for (auto* members : {body.mutable_left(), body.mutable_kicked()}) {
      for (client::LPLPastMember& member : *members) nameFromPool(member);
    }
    MadeLink made;
    client::LPLState& state = *made.link.mutable_state();
    if (record.merged && !links_.empty()) state = links_.back().link.state();
    state.MergeFrom(body);
    const std::uint32_t before = links_.empty() ? 0 : links_.back().link.state().version();
    state.set_version(before +
                      static_cast<std::uint32_t>(static_cast<std::int32_t>(record.version_step)));
    const std::string prev = prevOf(record);
    made.link.mutable_prev()->set_hash_text(prev);
    if (!record.state_prev_as_given) {
      if (!prev.empty()) {
        state.mutable_annex_1()->set_prev_link_hash(prev);
      } else if (state.has_annex_1()) {
        state.mutable_annex_1()->clear_prev_link_hash();
      }
    }
    if (!record.digests_as_given) {
      storeAnnex1Digest(state);
      for (auto* members : {state.mutable_left(), state.mutable_kicked()}) {
        for (client::LPLPastMember& member : *members) storeAnnex1Digest(member);
      }
    }
    made.hash = hexEncodeUnchecked(WoofDigest(state));
    bytes_ += made.link.ByteSizeLong();
    store(record, made);
    links_.push_back(std::move(made));
  }

  void store(const WalkLink& record, const MadeLink& made) {
    std::string hash = made.hash;
    switch (record.stored) {
      case WalkLink::Stored::kMissing:
        return;
      case WalkLink::Stored::kBodyAsLink:
        storeValue(hash, record.body);
        return;
      case WalkLink::Stored::kUnderBefore:
        if (!links_.empty()) hash = links_.back().hash;
        break;
      case WalkLink::Stored::kAsLeader:
        break;
    }
    storeValue(hash, protoSerializeToString(made.link));
  }

  // `plain` compressed, as the leader stores a link, under the key of `hash`.
  void storeValue(const std::string& hash, const std::string& plain) {
    const std::string key = lpl::Runner::linkKey(hash);
    w_.env.PutValue(key, zlibDeflate(std::vector<std::uint8_t>(plain.begin(), plain.end())));
    keys_.push_back(key);
  }

  Walk& w_;
  std::vector<MadeLink> links_;
  std::vector<std::string> keys_;
  std::size_t bytes_ = 0;
};

// What C's list holds, for comparison: every entry with its key pack, keys,
// profile and identity, the counts, and the user of each participant.
std::string describe(const lpl::State& state, const lpl::State::UIDByParticipant& uids) {
  std::string out;
  const auto entries = [&](const char* name, const auto& users) {
    out += name;
    for (const ParticipantInfoUser& user : users) {
      const ParticipantProfile profile = user.get_participant().profile;
      out += "\n  " + user.printf() + " name:" + profile.user_name +
             " flags:" + std::to_string(profile.flags);
    }
    out += "\n";
  };
  entries("keyed", state.keyed);
  entries("left", state.left);
  entries("kicked", state.kicked);
  out += "counts " + std::to_string(state.left_count) + " " + std::to_string(state.kicked_count) +
         " locked " + std::to_string(state.is_locked) + "\n";
  const std::map<std::string, std::string> sorted = [&] {
    std::map<std::string, std::string> by_participant;
    for (const auto& [participant, uid] : uids) by_participant[participant.printf()] = uid;
    return by_participant;
  }();
  for (const auto& [participant, uid] : sorted) out += participant + " " + uid + "\n";
  return out;
}

// The departures C recorded, device keys and key packs.
std::string departures(OpenRunner& reader) {
  std::string out;
  std::lock_guard<std::mutex> lock(reader.left_device_keys_mutex_);
  for (const auto& [device, keys] : reader.left_device_keys_) {
    out += device.first + " " + device.second + ":";
    std::vector<std::string> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& key : sorted) out += " " + key;
    out += "\n";
  }
  std::vector<std::string> packs(reader.left_key_packs_.begin(), reader.left_key_packs_.end());
  std::sort(packs.begin(), packs.end());
  for (const std::string& pack : packs) out += hexEncodeUnchecked(pack) + "\n";
  return out;
}

struct Applied {
  std::string list;
  std::string tail;
  std::uint32_t v;
  std::uint32_t t;
  std::string departed;
  // The digests of the heartbeats waiting in C's queue, in order.
  std::vector<std::string> queued;
  std::vector<bool> keyed;
  // Whether C's key-pack cache binds each member to a pack.
  std::vector<bool> bound;
  // The hash of the chain's reference, the next heartbeat's predecessor.
  std::string reference;
  // The generation a new leader numbers above and a box is judged by.
  std::uint32_t signed_generation;
};

bool boundToAKeyPack(LplChainEnv& env, const ParticipantInfoUser& member) {
  try {
    env.pkps->GetCachedForMeetingParticipant(env.ctx, member.get_participant());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Applied appliedBy(Walk& w) {
  OpenRunner& reader = *w.env.reader;
  Applied applied = reader.WithLock([&](auto&) {
    std::vector<bool> keyed;
    for (const ParticipantInfoUser& member : w.members) {
      keyed.push_back(reader.state_->isKeyed(member));
    }
    std::vector<std::string> queued;
    for (const client::LPLHeartbeat& hb : reader.recvd_hbs_) {
      queued.push_back(hexEncodeUnchecked(WoofDigest(hb)));
    }
    return Applied{describe(*reader.state_, reader.uid_by_participant_),
                   reader.tail_link_hash_,
                   reader.state_->v,
                   reader.state_->t,
                   departures(reader),
                   std::move(queued),
                   std::move(keyed),
                   {},
                   reader.verified_last_hb_
                       ? hexEncodeUnchecked(reader.verified_last_hb_->get_hash())
                       : std::string(),
                   0};
  });
  applied.signed_generation = reader.SignedGeneration();
  for (const ParticipantInfoUser& member : w.members) {
    applied.bound.push_back(boundToAKeyPack(w.env, member));
  }
  return applied;
}

// A refused heartbeat changed nothing a host or a later check sees.
bool changedNothing(Walk& w, const Applied& before, const Applied& after) {
  if (after.list != before.list || after.tail != before.tail || after.v != before.v ||
      after.departed != before.departed || after.queued != before.queued ||
      after.reference != before.reference || after.signed_generation != before.signed_generation) {
    return false;
  }
  for (std::size_t i = 0; i < w.members.size(); ++i) {
    // The sender holds what C's committed list keys, and nobody else: no
    // newcomer shown to the host, and no departure either.
    if (w.env.SenderHolds(w.members[i].get_participant()) != before.keyed[i]) return false;
    if (after.bound[i] && !before.bound[i]) return false;
  }
  return true;
}

// The list that `links` (newest first) make from `state` and `uids` when
// each member is played back on its own.
std::string playedOneByOne(LplChainEnv& env, lpl::State state, lpl::State::UIDByParticipant uids,
                           const lpl::ChainLinks& links) {
  env.OnReaderHere([&](std::unique_lock<std::mutex>&) {
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
      env.reader->fromStateLocked(env.ctx, state, link->state(), &uids, nullptr, nullptr);
    }
  });
  return describe(state, uids);
}

void apply(Walk& w, const client::LPLHeartbeat& hb) {
  LplChainEnv& env = w.env;
  OpenRunner& reader = *env.reader;
  // Something waits in the queue, so that a heartbeat refused can be seen
  // to leave it as it was.
  reader.WithLock([&](auto&) { reader.recvd_hbs_.push_back(hb); });
  const Applied before = appliedBy(w);
  const auto [state, uids] =
      reader.WithLock([&](auto&) { return std::pair(*reader.state_, reader.uid_by_participant_); });
  lpl::ChainLinks links;
  try {
    env.OnReaderHere([&](std::unique_lock<std::mutex>& lock) {
      links = reader.verifyAndApplyHeartbeat(env.ctx, env.le.leader, hb,
                                             lpl::MonotonicTimestampOptions::Check, lock);
    });
  } catch (const InternalError&) {
  } catch (const jexobox::CryptoException&) {
  } catch (...) {
    __builtin_trap();
  }
  const Applied after = appliedBy(w);
  if (after.t != hb.data().counter()) {
    if (!changedNothing(w, before, after)) __builtin_trap();
    return;
  }
  if (after.v != hb.data().version() || after.signed_generation != hb.data().key_sequence()) {
    __builtin_trap();
  }
  if (!links.empty() && (after.tail != hb.data().tail().hash_text() ||
                         playedOneByOne(env, state, uids, links) != after.list)) {
    __builtin_trap();
  }
}

// B's heartbeat naming `link`, after `previous` when there is one.
client::LPLHeartbeat heartbeatOf(Walk& w, const MadeLink* link, std::uint32_t counter,
                                 std::uint32_t version_step, const client::LPLHeartbeat* previous) {
  client::LPLHeartbeatData data;
  data.mutable_tail()->set_hash_text(link == nullptr ? "" : link->hash);
  data.set_version((link == nullptr ? 0 : link->link.state().version()) + version_step);
  data.set_counter(counter);
  // Each heartbeat names a newer key, which only its taking may make the
  // signed generation.
  data.set_key_sequence(counter);
  if (previous == nullptr) {
    data.mutable_annex_1()->set_first_heartbeat(true);
  } else {
    data.mutable_annex_1()->set_previous_heartbeat_hash(hashToProtoBytes(WoofDigest(*previous)));
  }
  return w.env.le.SignedByB(data);
}

// C's runner for one input: made for it and ended with it, so that none of
// its threads still runs when the input's leaks are looked for.
class Reader {
 public:
  explicit Reader(LplChainEnv& env) : env_(env) { env_.NewReader(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { env_.EndReader(); }

 private:
  LplChainEnv& env_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk& w = walk();
  const Reader reader(w.env);
  WalkInput input = fuzz_input::DecodeWalkInput(data, size);
  if (input.holds_list) input.links.insert(input.links.begin(), w.held_list);
  Chain chain(w);
  chain.Make(input);
  const std::vector<MadeLink>& links = chain.links();
  const MadeLink* newest = links.empty() ? nullptr : &links.back();
  // The links B's heartbeats name, in order, each with its version's step
  // past the link's.
  std::vector<std::pair<const MadeLink*, std::uint32_t>> named;
  if (input.holds_list) named.emplace_back(&links.front(), 0);
  if (input.two_heartbeats) {
    named.emplace_back(links.empty() ? nullptr : &links[input.first_named % links.size()], 0);
  }
  named.emplace_back(newest, input.version_past_link ? 1 : 0);
  std::optional<client::LPLHeartbeat> previous;
  std::uint32_t counter = 0;
  for (const auto& [link, version_step] : named) {
    previous = heartbeatOf(w, link, ++counter, version_step, previous ? &*previous : nullptr);
    apply(w, *previous);
  }
  return 0;
}
