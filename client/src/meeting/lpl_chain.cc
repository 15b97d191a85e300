#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/meeting_type.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/compression_exception.h"
#include "core/context.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/pause_unless_canceled.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/heartbeat_counter.h"
#include "meeting/host_read_failed.h"
#include "meeting/i_meeting_finder.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/pkps.h"
#include "meeting/relock.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "util/compression.h"
#include "util/retry_time.h"
#include "util/seeded_hash.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr auto kLinkHashMismatch = static_cast<HeartbeatFailureServerReason>(13);
constexpr auto kLinkAnnexMismatch = static_cast<HeartbeatFailureServerReason>(14);
constexpr auto kLinkValueEmpty = static_cast<HeartbeatFailureServerReason>(15);
constexpr auto kLinkNotCompressed = static_cast<HeartbeatFailureServerReason>(16);
constexpr auto kHeartbeatValueEmpty = static_cast<HeartbeatFailureServerReason>(17);
constexpr auto kLeaderNotKeyed = static_cast<HeartbeatFailureServerReason>(19);
constexpr auto kLinkNotChained = static_cast<HeartbeatFailureServerReason>(24);
constexpr auto kChainVersionGap = static_cast<HeartbeatFailureServerReason>(25);
constexpr auto kChainTooLong = static_cast<HeartbeatFailureServerReason>(26);
constexpr int kMeetingNotFound = 1002;

// The leader writes a value before the heartbeat that names it, but the
// host may not have it yet: a few reads a little apart.
constexpr int kValueReads = 5;
constexpr std::chrono::milliseconds kValueRetryPause{100};

// A walk reads at most this many links: far more than a leader publishes
// between two coalesced chains of even a very large meeting. Links name
// their predecessors inside what is hashed, so no chain can loop; a chain
// this long is a leader's fault.
constexpr std::size_t kMaxChainWalk = 10000;

// How long a leader's look at its own write waits for the host's answer:
// an unanswered look costs its heartbeat no more than this. A read whose
// answer decides something (a take-over's, a follower's quiet pass) waits
// as long as any read.
constexpr std::chrono::milliseconds kStoredReadLimit{1000};

using Bytes = IJexoAppAdapter::Bytes;

// Reads until a value is there, at most kValueReads times; every empty
// answer is reported and followed by the pause on `clock`, the user's, which
// a cancel of `ctx` ends (ContextCanceledException). Empty when none came.
Bytes readWithRetries(
    const std::shared_ptr<Context>& ctx, IClock& clock, const std::function<Bytes()>& read,
    const std::function<void(int attempt, std::chrono::milliseconds pause)>& report_empty) {
  const std::chrono::milliseconds pause = retryTimeOrZeroDuringTests(kValueRetryPause);
  for (int attempt = 1; attempt <= kValueReads; ++attempt) {
    Bytes value = read();
    if (!value.empty()) return value;
    report_empty(attempt, pause);
    PauseUnlessCanceled(ctx, clock, pause);
  }
  return {};
}

std::string retryPrefix(int attempt) {
  return "retry(" + std::to_string(attempt) + "/" + std::to_string(kValueReads) + ") ";
}

template <typename Message>
Message parseBytes(const std::vector<std::uint8_t>& bytes) {
  return protoParseFromString<Message>(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

void Runner::fetchLink(const std::shared_ptr<Context>& ctx, const MeetingParticipant& requester,
                       const LeaderInfo& leader, const std::string& hash,
                       client::LPLChainLink& link) {
  const std::string key = linkKey(hash);
  // Named only in the texts of a retry or a failure.
  const auto from = [&] { return leader.leader.get_participant().printf(); };
  const Bytes value = readWithRetries(
      ctx, *GetClock(),
      [&] {
        try {
          return GetJa()->GetMeetingValue(ctx, app_, meeting_desc_, requester, key, *GetClock());
        } catch (const TakeDown&) {
          throw;
        } catch (const std::exception& e) {
          // A link the host did not read is no link it holds no more, nor a
          // bad one: the list it belongs to is read again, never let go.
          throw HostReadFailed("the host failed to read chain link key '" + key + "': " + e.what());
        }
      },
      [&](int attempt, std::chrono::milliseconds pause) {
        Log(ctx, nullptr, "fetchLink", __LINE__,
            retryPrefix(attempt) + "chain link key '" + key + "' from " + from() +
                " not found in meeting value store (sleeping for" + std::to_string(pause.count()) +
                " ms)",
            LogLevel_Debug);
      });
  if (value.empty()) {
    throw HeartbeatException(
        "chain link key '" + key + "' from " + from() + " empty in meeting value store",
        kLinkValueEmpty);
  }
  std::vector<std::uint8_t> inflated;
  try {
    inflated = zlibInflate(value);
  } catch (const CompressionException& e) {
    throw HeartbeatException(
        "failed to decompress chain link key " + key + " from " + from() + ": " + e.what(),
        kLinkNotCompressed);
  }
  // Parsed where it was inflated: a link is the largest value a walk reads.
  protoParseInto(inflated, link);
}

void Runner::verifyLink(const std::shared_ptr<Context>& /*ctx*/, const client::LPLChainLink& link,
                        const std::string& hash) const {
  // Link hashes are lower-case hex text; any other spelling names another
  // value.
  if (hash != hexEncodeUnchecked(WoofDigest(link.state()))) {
    throw HeartbeatException("link hash does not match computed hash", kLinkHashMismatch);
  }
  if (!annex1IsVerified(link.state())) {
    throw HeartbeatException("hash mismatch on V1 annex for left totals", kLinkAnnexMismatch);
  }
  // The hash covers the state, and through its annex the link before it;
  // a prev that the state does not name was put there by somebody else.
  if (link.state().annex_1().prev_link_hash() != link.prev().hash_text()) {
    throw HeartbeatException("link prev is not the one its state names", kLinkNotChained);
  }
  // A past member's annex is covered by the link hash only through its
  // digest, so the digest must fit the annex as well.
  for (const auto* members : {&link.state().left(), &link.state().kicked()}) {
    for (const client::LPLPastMember& member : *members) {
      if (!annex1IsVerified(member)) {
        throw HeartbeatException("hash mismatch on V1 annex of LPLPastMember", kLinkAnnexMismatch);
      }
    }
  }
}

void Runner::fetchAndVerifyChain(const std::shared_ptr<Context>& ctx, ChainLinks& links,
                                 const MeetingParticipant& requester, const LeaderInfo& leader,
                                 const std::string& tail_hash, std::unique_lock<std::mutex>& lock) {
  // Only this thread writes the last applied tail.
  fetchAndVerifyChain(ctx, links, requester, leader, tail_hash, tail_link_hash_, state_->v, lock);
}

void Runner::fetchAndVerifyChain(const std::shared_ptr<Context>& ctx, ChainLinks& links,
                                 const MeetingParticipant& requester, const LeaderInfo& leader,
                                 const std::string& tail_hash, const std::string& applied_tail,
                                 const std::uint32_t applied_version,
                                 std::unique_lock<std::mutex>& lock) {
  // The host reads below may each wait for the host's main thread, which
  // must not wait for the lock.
  lock.unlock();
  const Relock relock(lock);
  std::string current = tail_hash;
  while (!current.empty() && current != applied_tail) {
    if (links.size() == kMaxChainWalk) {
      throw HeartbeatException("chain longer than " + std::to_string(kMaxChainWalk) + " links",
                               kChainTooLong);
    }
    client::LPLChainLink* link = links.New();
    fetchLink(ctx, requester, leader, current, *link);
    verifyLink(ctx, *link, current);
    // Each publication raises the version by one and may span several
    // links; going back, a version stays or falls by one.
    if (!links.empty()) {
      const std::uint32_t after = links[links.size() - 1].state().version();
      const std::uint32_t version = link->state().version();
      if (version > after || after - version > 1) {
        throw HeartbeatException(
            "chain version " + std::to_string(version) + " before " + std::to_string(after),
            kChainVersionGap);
      }
    }
    current = link->prev().hash_text();
    links.push_back(link);
  }
  // Reaching the applied tail, the walk must have read every version since.
  if (!current.empty() && !links.empty() &&
      links[links.size() - 1].state().version() != applied_version + 1) {
    throw HeartbeatException("chain resumes at version " +
                                 std::to_string(links[links.size() - 1].state().version()) +
                                 " after " + std::to_string(applied_version),
                             kChainVersionGap);
  }
}

ChainLinks Runner::verifyAndApplyChainUpdateWithMutables(
    const std::shared_ptr<Context>& ctx, State& state, State::UIDByParticipant& uids,
    std::vector<Departure>& departures, std::vector<PKP>& key_packs, const LeaderInfo& leader,
    const std::string& tail_hash, const std::string& applied_tail,
    std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx,
                          "verifyAndApplyChainUpdateWithMutables from: " + leader.leader.printf() +
                              " tail_hash: " + tail_hash,
                          this, __func__, __LINE__);
  ChainLinks links;
  try {
    fetchAndVerifyChain(ctx, links, me_.get_participant(), leader, tail_hash, applied_tail, state.v,
                        lock);
  } catch (...) {
    recordVerifiedLinksLocked(ctx, leader, links);
    throw;
  }
  recordVerifiedLinksLocked(ctx, leader, links);
  ResolvedKeyPacks resolved;
  {
    // The key packs are polled for from the host, whose main thread may be
    // waiting for the lock.
    const PKPVerifyMode mode = pkpVerifyModeLocked();
    lock.unlock();
    const Relock relock(lock);
    resolved = prepopulatePKPHashes(ctx, links, mode);
  }
  Log(ctx, nullptr, __func__, __LINE__, "playing back " + std::to_string(links.size()) + " links",
      LogLevel_Debug);
  KeyedPlaces places;
  // Oldest first; each link after the one before it, as the walk compared
  // them.
  for (std::size_t i = links.size(); i-- > 0;) {
    if (i + 1 < links.size()) places.comparedWithLast(links.samePlaces(i + 1));
    fromStateLocked(ctx, state, links[i].state(), &uids, &resolved, &places, &departures);
  }
  verifyBreakoutRoomParticipants(ctx, state);
  logStatesLocked(ctx, "verifyAndApplyChainUpdateWithMutables: ");
  if (!is_leader_ && !state.isKeyed(leader.leader)) {
    throw HeartbeatException(
        "leader (" + leader.leader.printf() + ") should be a keyed participant", kLeaderNotKeyed);
  }
  // Each participant is mapped to its key pack only with the commit; a
  // pack that cannot be mapped refuses the update now.
  key_packs = resolved.records();
  keyPacks().RequireMappable(key_packs);
  return links;
}

ResolvedKeyPacks Runner::prepopulatePKPHashes(const std::shared_ptr<Context>& ctx,
                                              const ChainLinks& links, PKPVerifyMode mode) {
  // Each link repeats most of the list: the raw hashes are told apart first
  // and each distinct one converted once, in the order they first appear.
  // Seeded, since a leader could choose hashes that crowd one bucket of a
  // table with a hash anyone can compute.
  std::unordered_set<std::string_view, SeededHash, std::equal_to<>> seen;
  seen.reserve(links.empty() ? 0 : links[0].state().keyed_size());
  std::vector<PKP::Hash> hashes;
  // Consecutive links mostly hold the same member at the same place, as the
  // walk found: its key pack was met in the link before.
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& keyed = links[i].state().keyed();
    const std::vector<bool>& same = links.samePlaces(i);
    for (int position = 0; position < keyed.size(); ++position) {
      if (static_cast<std::size_t>(position) < same.size() && same[position]) continue;
      const std::string& hash = keyed[position].key_pack_hash();
      if (seen.insert(hash).second) hashes.push_back(protoBytesToHash(hash));
    }
  }
  std::sort(hashes.begin(), hashes.end());
  try {
    return ResolvedKeyPacks(keyPacks().GetWithPKPHashes(ctx, hashes, mode));
  } catch (const TakeDown&) {
    // The meeting's leave gave the read up: none is fetched alone either.
    throw;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to prepopulate pkp hashes: ") + e.what(), LogLevel_Debug);
  }
  // One pack the batch could not have fails it whole. The others are fetched
  // one by one here, as the lock is still released, in the order the
  // playback first needs them (oldest link first); the playback stops at the
  // first that cannot be had and reports its failure, and so does this.
  ResolvedKeyPacks resolved;
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    for (const client::LPLMember& member : link->state().keyed()) {
      const std::string& hash = member.key_pack_hash();
      if (resolved.holds(hash)) continue;
      try {
        resolved.add(keyPacks().GetWithPKPHash(ctx, protoBytesToHash(hash), mode));
      } catch (const std::exception&) {
        resolved.fail(hash, std::current_exception());
        return resolved;
      }
    }
  }
  return resolved;
}

std::optional<client::LPLHeartbeat> Runner::getLastHeartbeatForBootstrap(
    const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock) {
  const TraceLogger trace(ctx, "getLastHeartbeatForBootstrap", this, __func__, __LINE__);
  client::LPLHeartbeat start;
  if (verified_last_hb_) {
    Log(ctx, nullptr, __func__, __LINE__, "using last stored heartbeat", LogLevel_Info);
    start = verified_last_hb_->get_hb();
    // A follower goes on from what it verified; its queue waits for its passes.
    if (!is_leader_) return start;
  } else {
    const Bytes value = fetchHeartbeatForBootstrap(ctx, lock);
    if (is_leader_) {
      // Nothing, or nothing a heartbeat: the take-over starts from its own
      // list.
      const std::optional<client::LPLHeartbeat> stored = heartbeatOfStoredValue(ctx, value);
      if (!stored) return std::nullopt;
      start = *stored;
      stored_hb_at_take_over_ = start;
    } else {
      // A follower has nothing to follow yet.
      const std::optional<client::LPLHeartbeat> stored = heartbeatOfStoredValue(ctx, value);
      if (!stored) {
        throw HeartbeatException("no heartbeat in meeting value store", kHeartbeatValueEmpty);
      }
      start = *stored;
    }
  }
  // Anybody may write "hb", so the bootstrap starts from the newest heartbeat
  // a leader signed of those held. A follower looks at the stored and the
  // queued ones, and once the current leader's is held, its predecessor's do
  // not compete: the lead moved on, whatever their counters say. A take-over
  // starts from its predecessor's, of those that arrived before the naming.
  std::vector<const client::LPLHeartbeat*> held{&start};
  if (is_leader_) {
    if (queued_when_named_) held.push_back(&*queued_when_named_);
  } else {
    for (const client::LPLHeartbeat& waiting : recvd_hbs_) held.push_back(&waiting);
  }
  const client::LPLHeartbeat* chosen = newestSignedBy(is_leader_ ? prev_li_ : li_, held);
  if (!chosen && !is_leader_) chosen = newestSignedBy(prev_li_, held);
  if (chosen && chosen != &start) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the waiting heartbeat is the newest a leader signed: t: " +
            std::to_string(chosen->data().counter()) +
            " held t: " + std::to_string(start.data().counter()),
        LogLevel_Debug);
    start = *chosen;
  }
  // A follower's queue is superseded by it; what waits while a leader takes
  // over is judged once the list is in place.
  if (!is_leader_) recvd_hbs_.clear();
  return start;
}

Bytes Runner::fetchHeartbeatForBootstrap(const std::shared_ptr<Context>& ctx,
                                         std::unique_lock<std::mutex>& lock) {
  const MeetingParticipant me = me_.get_participant();
  lock.unlock();
  const Relock relock(lock);
  return readWithRetries(
      ctx, *GetClock(), [&] { return readStoredHeartbeatValue(ctx, me); },
      [&](int attempt, std::chrono::milliseconds pause) {
        Log(ctx, nullptr, "getLastHeartbeatForBootstrap", __LINE__,
            retryPrefix(attempt) +
                "last heartbeat not found in meeting value store (sleeping for " +
                std::to_string(pause.count()) + "ms)",
            LogLevel_Debug);
      });
}

std::optional<client::LPLHeartbeat> Runner::readStoredHeartbeat(
    const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock) {
  const MeetingParticipant me = me_.get_participant();
  lock.unlock();
  const Relock relock(lock);
  return heartbeatOfStoredValue(ctx, readStoredHeartbeatValue(ctx, me));
}

std::optional<client::LPLHeartbeat> Runner::heartbeatOfStoredValue(
    const std::shared_ptr<Context>& ctx, const Bytes& value) const {
  if (value.empty()) return std::nullopt;
  try {
    return parseBytes<client::LPLHeartbeat>(value);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("stored heartbeat not read: ") + e.what(),
        LogLevel_Info);
    return std::nullopt;
  }
}

void Runner::OnLPLHeartbeatValue(const std::shared_ptr<Context>& ctx, const Bytes& value) {
  const std::optional<client::LPLHeartbeat> hb = heartbeatOfStoredValue(ctx, value);
  if (hb) OnLPLHeartbeat(ctx, *hb);
}

Bytes Runner::readStoredHeartbeatValue(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& me) {
  try {
    // What a take-over reads decides whom the new lead keys, and what a
    // follower's quiet pass reads whether it missed a heartbeat: a host that
    // answers late, though within the usual time-out, would otherwise have
    // the new lead key a member the predecessor's stored list records gone,
    // or the follower give up on a leader whose heartbeats the store holds.
    // Both flags are this worker's own, set and cleared on this thread.
    if (taking_over_list_ || !is_leader_) {
      return GetJa()->GetMeetingValue(ctx, app_, meeting_desc_, me, kMeetingValueHeartbeatKey,
                                      *GetClock());
    }
    return GetJa()->GetMeetingValueWithin(ctx, app_, meeting_desc_, me, kMeetingValueHeartbeatKey,
                                          kStoredReadLimit, *GetClock());
  } catch (const TakeDown&) {
    // A read the meeting's leave gave up is no missed heartbeat.
    throw;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("stored heartbeat not read: ") + e.what(),
        LogLevel_Info);
    // An unread store is no store without a list: the take-over reads it
    // again rather than key past the departures it may record, and a
    // bootstrap fails rather than start from nothing.
    if (taking_over_list_ || isBootstrapCtx(ctx)) throw;
    // Nor is it the leader's silence, nor a store holding something else:
    // a follower's pass reads it again at the next wake-up rather than
    // count it missed, and a leader leaves the write it read back for
    // unconfirmed.
    throw HostReadFailed(std::string("the host failed to read hb: ") + e.what());
  }
}

bool Runner::ownChainSpoiledLocked(const std::shared_ptr<Context>& ctx,
                                   std::unique_lock<std::mutex>& lock) {
  const std::vector<OutboundMeetingValue> written = current_chain_;
  if (written.empty()) return false;
  const MeetingParticipant me = me_.get_participant();
  std::vector<std::string> keys;
  keys.reserve(written.size());
  for (const OutboundMeetingValue& link : written) keys.push_back(link.get_key());
  lock.unlock();
  const Relock relock(lock);
  std::vector<Bytes> stored;
  try {
    // The whole chain in one host call: however many links joins and the
    // list's size have made, a slow or unanswering host costs this
    // heartbeat a single read's limit.
    stored = GetJa()->GetMeetingValuesWithin(ctx, app_, meeting_desc_, me, keys, kStoredReadLimit,
                                             *GetClock());
  } catch (const TakeDown&) {
    throw;
  } catch (const std::exception& e) {
    // Proves nothing: the next quiet heartbeat looks again.
    Log(ctx, nullptr, __func__, __LINE__, std::string("own chain not read: ") + e.what(),
        LogLevel_Info);
    return false;
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (stored.at(i) != written[i].get_value()) {
      Log(ctx, nullptr, __func__, __LINE__,
          "own chain link not as written, writing the chain again: " + keys[i], LogLevel_Info);
      return true;
    }
  }
  return false;
}

PKP Runner::heartbeatKeyPack(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& hb,
                             PKPVerifyMode mode, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  const Relock relock(lock);
  return keyPacks().GetWithPKPHash(ctx, protoBytesToHash(hb.leader_key_pack_hash()), mode);
}

std::vector<std::string> Runner::fetchBreakoutRoomParentDeviceKeys(
    const std::shared_ptr<Context>& ctx) {
  const std::string& meeting_id = meeting_desc_.meeting_id;
  Log(ctx, nullptr, __func__, __LINE__, "fetching from: " + meeting_id, LogLevel_Debug);
  try {
    const std::shared_ptr<Meeting> parent =
        meeting_finder_ == nullptr
            ? nullptr
            : meeting_finder_->GetMeeting(GCtx()->GetUID(), meeting_id, MeetingType::MASTER);
    if (parent == nullptr) {
      throw ClientException(kMeetingNotFound,
                            "GetMeeting: meeting not found: id: " + meeting_id +
                                " typ: " + meetingTypToStr(MeetingType::MASTER),
                            EXT_CODE_NONE);
    }
    std::vector<std::string> keys;
    for (const ParticipantInfoUser& participant : parent->GetKeyedParticipants()) {
      keys.push_back(participant.get_device_public_key_hex());
    }
    Log(ctx, nullptr, __func__, __LINE__, "found " + std::to_string(keys.size()) + " keys",
        LogLevel_Debug);
    return keys;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("error getting device keys: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    throw;
  }
}

}  // namespace jexobase::lpl
