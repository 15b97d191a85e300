#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "core/require_worker_thread.h"
#include "core/set_meeting_value_exception.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/host_read_failed.h"
#include "meeting/i_meeting_value_setter.h"
#include "meeting/lpl.h"
#include "meeting/relock.h"
#include "runtime/i_jexo_app_adapter.h"
#include "util/compression.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/woof/annex_digest.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::lpl {

namespace {

constexpr auto kShortLinkHash = static_cast<HeartbeatFailureServerReason>(5);
constexpr auto kNotInParentMeeting = static_cast<HeartbeatFailureServerReason>(21);
constexpr auto kValueNotSet = static_cast<HeartbeatFailureServerReason>(1);
constexpr std::size_t kLinkKeyHashLength = 20;
// How long a heartbeat handed to a host that neither echoes it nor can
// read it back stays unconfirmed before it is taken as written: well inside
// the time a follower gives a silent leader, so that the lists go on.
constexpr std::chrono::seconds kUnconfirmedTakenAsWrittenAfter{30};

std::vector<std::uint8_t> serialize(const google::protobuf::MessageLite& message) {
  const std::string bytes = protoSerializeToString(message);
  return {bytes.begin(), bytes.end()};
}

// Makes `link` follow the link named `prev` (none when empty). The link
// hash covers only the state, so the state's annex names prev as well: a
// stored link whose prev somebody rewrote no longer matches its hash.
void chainOnto(client::LPLChainLink& link, const std::string& prev) {
  link.mutable_prev()->set_hash_text(prev);
  if (prev.empty()) return;
  client::LPLState& state = *link.mutable_state();
  state.mutable_annex_1()->set_prev_link_hash(prev);
  storeAnnex1Digest(state);
}

}  // namespace

client::LPLBinding Runner::PopulateLPLBinding(const LeaderInfo& li) const {
  const MeetingParticipant leader = li.leader.get_participant();
  client::LPLBinding binding;
  binding.set_meeting_id(meeting_desc_.meeting_id);
  binding.set_meeting_uuid(meeting_desc_.meeting_uuid);
  binding.set_user_id(li.leader.get_uid());
  binding.set_meeting_user_id(containerToProtoBytes(leader.meeting_user_id));
  binding.set_node_id(leader.unique_id);
  binding.set_device_id(li.leader.get_device_id());
  if (li.signing_key) binding.set_signing_public_key(containerToProtoBytes(*li.signing_key));
  if (li.encryption_key) {
    binding.set_encryption_public_key(containerToProtoBytes(*li.encryption_key));
  }
  return binding;
}

std::string Runner::linkKey(const std::string& hash_text) {
  if (hash_text.size() < kLinkKeyHashLength) {
    throw HeartbeatException("invalid link hash of size: " + std::to_string(hash_text.size()),
                             kShortLinkHash);
  }
  return kMeetingValueLinkKeyPrefix + hash_text.substr(0, kLinkKeyHashLength);
}

bool Runner::shouldCoalesce() const { return state_->v % coalesce_period_ == 0; }

// createLinksLocked counts the version up before it asks shouldCoalesce.
bool Runner::broadcastCoalesces(BroadcastCoalesceMode mode) const {
  return mode == BroadcastCoalesceMode::Force || (state_->v + 1) % coalesce_period_ == 0;
}

bool Runner::shouldCreateLink() const {
  return (next_ != nullptr && next_->participant_size() != 0) || force_link_;
}

std::string Runner::createTail(client::LPLChainLink& /*link*/,
                               const std::array<uint8_t, 32>& hash) const {
  return hexEncodeUnchecked(hash);
}

jexobox::signing::DetachedSig Runner::signHeartbeat(
    const std::shared_ptr<Context>& ctx, const client::LPLHeartbeatSigMaterial& material) const {
  return ctx->GetDeviceKey().Sign(CtxStrLPLSigMaterial, WoofDigest(material));
}

void Runner::deleteMeetingValues(const std::shared_ptr<Context>& ctx,
                                 const std::vector<std::string>& keys) {
  deleteMeetingValues(ctx, me_.get_participant(), keys);
}

void Runner::deleteMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me,
                                 const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    GetJa()->DeleteMeetingValue(ctx, app_, meeting_desc_, me, key);
  }
}

std::vector<std::string> Runner::leftPKPKeysLocked(const std::shared_ptr<Context>& ctx) {
  std::vector<std::string> keys;
  if (!is_leader_) return keys;
  // Only what the list still records stays marked: the mark is as long as
  // the list, not the meeting.
  std::set<std::string> purged;
  for (const ParticipantInfoUser& entry : state_->left) {
    try {
      std::string key = pkpHashToMeetingValueKey(pkpHashForParticipant(ctx, entry));
      if (purged_left_pack_keys_.contains(key)) {
        purged.insert(std::move(key));
      } else {
        keys.push_back(std::move(key));
      }
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "getting pkp hash for participant " + entry.get_participant().printf_short() +
              " error: " + e.what() + "; skipping deletion for this pkp",
          FailureLogLevel(std::current_exception()));
    }
  }
  purged_left_pack_keys_ = std::move(purged);
  return keys;
}

bool Runner::purgeLeftPKPs(const std::shared_ptr<Context>& ctx, const MeetingParticipant& me,
                           const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  TraceLogger trace(ctx, "purgeLeftPKPs", this, __func__, __LINE__);
  try {
    const std::vector<IJexoAppAdapter::Bytes> values =
        GetJa()->GetMeetingValues(ctx, app_, meeting_desc_, me, keys, *GetClock());
    std::vector<std::string> present;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (values[i].empty()) continue;
      Log(ctx, nullptr, __func__, __LINE__, "deleting pkp key for left user: key: " + keys[i],
          LogLevel_Debug);
      present.push_back(keys[i]);
    }
    Log(ctx, nullptr, __func__, __LINE__, "purging " + std::to_string(present.size()) + " PKPs",
        LogLevel_Debug);
    deleteMeetingValues(ctx, me, present);
    return true;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to delete PKP keys: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    return false;
  }
}

void Runner::verifyBreakoutRoomParticipants(const std::shared_ptr<Context>& ctx,
                                            const State& state) {
  if (meeting_desc_.type != MeetingType::BOROOM) return;
  TraceLogger trace(ctx, "verifyBreakoutRoomParticipants", this, __func__, __LINE__);
  if (isBootstrapCtx(ctx)) {
    Log(ctx, nullptr, __func__, __LINE__, "skipping, bootstrapping", LogLevel_Info);
    return;
  }
  const std::vector<std::string> parent_keys = fetchBreakoutRoomParentDeviceKeys(ctx);
  Log(ctx, nullptr, __func__, __LINE__, "num device keys: " + std::to_string(parent_keys.size()),
      LogLevel_Debug);
  for (const std::string& key : parent_keys) {
    Log(ctx, nullptr, __func__, __LINE__, "master device key: " + key, LogLevel_Debug);
  }
  const std::shared_ptr<State> next = getNext();
  for (const ParticipantInfoUser& entry : state.keyed) {
    if (next->isLeft(entry) || next->isKicked(entry)) {
      Log(ctx, nullptr, __func__, __LINE__,
          "skipping user because in next left list: " + entry.printf(), LogLevel_Debug);
      continue;
    }
    const std::string key = entry.get_device_public_key_hex();
    if (std::find(parent_keys.begin(), parent_keys.end(), key) == parent_keys.end()) {
      Log(ctx, nullptr, __func__, __LINE__,
          "unable to find user: " + entry.printf() + " dpk: " + key, LogLevel_Debug);
      throw HeartbeatException("user not in bo master meeting: " + entry.printf(),
                               kNotInParentMeeting);
    }
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "confirmed " + std::to_string(state.keyed.size()) + " participants", LogLevel_Debug);
}

bool Runner::broadcast(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                       BroadcastCoalesceMode mode) {
  TraceLogger trace(ctx, "broadcast", this, __func__, __LINE__);
  // The leadership this broadcast publishes for, taken while the lock is
  // held: a leader change while the host is read replaces li_.
  const LeaderInfo self = li_;
  rewriteGivenUpHeartbeat(ctx, lock, self);
  // Checked at a heartbeat that writes no link: one that does moves the
  // chain on anyway, and the next quiet one looks again.
  if (!unwritten_links_ && is_leader_ && !shouldCreateLink() && ownChainSpoiledLocked(ctx, lock)) {
    force_link_ = true;
    mode = BroadcastCoalesceMode::Force;
  }
  const std::optional<HostReadFailed> unread_pack = fetchBroadcastKeyPacks(ctx, lock);
  if (leadershipLostLocked()) {
    Log(ctx, nullptr, __func__, __LINE__, "the lead moved on while key packs were read",
        LogLevel_Info);
    return false;
  }
  logStatesLocked(ctx, "broadcast");
  try {
    verifyBreakoutRoomParticipants(ctx, *state_);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to verify breakout room participants: ") + e.what(), LogLevel_Error);
    throw;
  }

  // Links a failed write left behind go out before any new one, and alone:
  // no heartbeat names a link the store may not hold, nor a link chained
  // past one.
  std::optional<UnwrittenLinks> retried = std::exchange(unwritten_links_, std::nullopt);
  // Until the first value is written the broadcast can be undone whole: a
  // failure puts back what it moved, so no change is lost and no later
  // heartbeat names a link that was never written.
  const State state_before = *state_;
  const std::shared_ptr<State> next_before = next_ ? std::make_shared<State>(*next_) : nullptr;
  const std::string tail_before = tail_link_hash_;
  const bool force_link_before = force_link_;
  UnwrittenLinks out;
  std::vector<std::string> left_pkp_keys;
  client::LPLHeartbeat heartbeat;
  try {
    const std::vector<ParticipantInfoUser> held =
        unread_pack ? holdBackUnreadNewcomersLocked(ctx) : std::vector<ParticipantInfoUser>{};
    if (retried) {
      out = *retried;
    } else if (shouldCreateLink()) {
      // Asked before the links are made, which count the version up.
      out.new_chain = broadcastCoalesces(mode);
      out.links = createLinksLocked(ctx, mode, left_pkp_keys);
    }
    for (const ParticipantInfoUser& u : held)
      getNext()->addKeyedParticipant(u, &uid_by_participant_);
    heartbeat = buildHeartbeatLocked(ctx, self);
  } catch (...) {
    *state_ = state_before;
    next_ = next_before;
    tail_link_hash_ = tail_before;
    force_link_ = force_link_before;
    // Written in part already, they wait for the heartbeat that names them.
    unwritten_links_ = std::move(retried);
    // A list that could not be made while the host failed to read a pack
    // is the host's failure, whatever the conversion missed: made again
    // once the read completes.
    if (unread_pack) throw *unread_pack;
    throw;
  }

  Log(ctx, nullptr, __func__, __LINE__,
      "broadcasting heartbeat: t:" + std::to_string(state_->t) +
          ", v:" + std::to_string(state_->v) + ", mk_seqno:" + std::to_string(state_->mk_seqno) +
          ", tail:" + tail_link_hash_ + " num_links: " + std::to_string(out.links.size()) +
          " hash: " + hexEncodeUnchecked(WoofDigest(heartbeat)),
      LogLevel_Debug);
  const State published = *state_;
  const ParticipantInfoUser me = me_;
  // From here on its echo proves it written, whoever sees the echo first;
  // one handed before and still unconfirmed is no longer taken.
  handed_hb_ = HandedHeartbeat{heartbeat, published, lead_taken_at_, std::nullopt};
  handed_hb_->unrefuted_since = GetClock()->MonotonicTime();
  const std::vector<std::uint8_t> previous_heartbeat = previousHeartbeatLocked();

  bool known_written = false;
  {
    // The reads and writes wait for the host, which must not wait for this
    // lock; whatever changes meanwhile goes to next_ for the next broadcast.
    lock.unlock();
    const Relock relock(lock);
    if (!purgeLeftPKPs(ctx, me.get_participant(), left_pkp_keys)) left_pkp_keys.clear();
    out.written = postLinks(ctx, out.links, out.written, me.get_participant());
  }
  purged_left_pack_keys_.insert(left_pkp_keys.begin(), left_pkp_keys.end());
  if (out.written < out.links.size()) {
    // Never handed to the host: the heartbeat is signed anew once its
    // links are written.
    if (handed_hb_ && handedHeartbeatIs(heartbeat)) handed_hb_.reset();
    return keepUnwrittenLinksLocked(ctx, std::move(out));
  }
  // In the store from now on, whatever becomes of the heartbeat naming
  // them: a failed write of it leaves them this leader's to delete.
  linksWrittenLocked(ctx, out.links, out.new_chain);
  {
    lock.unlock();
    const Relock relock(lock);
    known_written = postHeartbeat(ctx, lock, heartbeat, previous_heartbeat, self);
  }
  // Unless its echo, come on another thread meanwhile, took it already.
  if (handed_hb_ && handedHeartbeatIs(heartbeat)) {
    handed_hb_.reset();
    heartbeatWrittenLocked(ctx, heartbeat, published, me, known_written);
  }
  deleteUnnamedLinksLocked(ctx);
  return true;
}

void Runner::linksWrittenLocked(const std::shared_ptr<Context>& ctx,
                                const std::vector<OutboundMeetingValue>& links, bool new_chain) {
  if (links.empty()) return;
  if (new_chain) {
    // The new chain holds the whole list, whatever restarted it (its
    // version, a take-over, a forced coalesce): the old one is read no more
    // once a heartbeat names the new one.
    Log(ctx, nullptr, __func__, __LINE__,
        "clearing old keys after coalesce: " + std::to_string(link_keys_.size()), LogLevel_Info);
    unnamed_link_keys_.insert(unnamed_link_keys_.end(), link_keys_.begin(), link_keys_.end());
    link_keys_.clear();
    current_chain_.clear();
  }
  for (const OutboundMeetingValue& link : links) {
    if (!link.get_key().starts_with(kMeetingValueLinkKeyPrefix)) continue;
    link_keys_.push_back(link.get_key());
    current_chain_.push_back(link);
  }
}

void Runner::deleteUnnamedLinksLocked(const std::shared_ptr<Context>& ctx) {
  std::vector<std::string> keys = std::exchange(unnamed_link_keys_, {});
  // A writer gone deletes nothing any more, and no heartbeat of its is
  // read once this one is written: what this device verified of its
  // chains is this device's to delete, whoever led between.
  const std::vector<std::string> gone = takeGoneWritersLinksLocked();
  keys.insert(keys.end(), gone.begin(), gone.end());
  deleteMeetingValues(ctx, keys);
}

void Runner::heartbeatWrittenLocked(const std::shared_ptr<Context>& ctx,
                                    const client::LPLHeartbeat& heartbeat, const State& published,
                                    const ParticipantInfoUser& me, bool known_written) {
  // Only a write known made ends the failures: one reset as the heartbeat
  // was built, or taken as written for want of any answer, would let a
  // store that takes none of them keep the leader from ever giving up. One
  // only taken is a failed write the leader keys on from.
  if (known_written) {
    state_->reset_fails(GetClock()->MonotonicTime());
  } else {
    onHeartbeatException(
        ctx, HeartbeatException("the heartbeat was taken as written unconfirmed", kValueNotSet));
  }
  stored_hb_at_take_over_.reset();
  own_heartbeats_.Signed(heartbeat);
  // A leader's own lists never reach the apply point: a key it made is
  // listed, with the departures named beside it, once its list is out.
  keyListedLocked(published);
  lockPublishedLocked(published);
  try {
    verifyHeartbeatPrevHash(ctx, heartbeat);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to verify heartbeat prev hash: ") + e.what(), LogLevel_Info);
  }
  last_broadcast_gen_ = published.mk_seqno;
  opic_sender_.Send(ctx, published, me);
}

void Runner::adoptHandedHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                        const client::LPLHeartbeat& hb) {
  if (!handed_hb_ || leadershipLostLocked() || handed_hb_->lead != lead_taken_at_ ||
      !handedHeartbeatIs(hb)) {
    return;
  }
  // Echoed, it was stored, and followers may have taken it: the next
  // heartbeat goes on from it, or they would meet a break.
  Log(ctx, nullptr, __func__, __LINE__,
      "the heartbeat given up was written after all: t: " + std::to_string(hb.data().counter()),
      LogLevel_Info);
  const HandedHeartbeat handed = *std::exchange(handed_hb_, std::nullopt);
  heartbeatWrittenLocked(ctx, handed.heartbeat, handed.published, me_, true);
}

std::vector<std::uint8_t> Runner::previousHeartbeatLocked() const {
  // The heartbeat this leader last wrote, whatever was written since; the
  // first is compared with what the take-over read from the store.
  if (stored_hb_at_take_over_) return serialize(*stored_hb_at_take_over_);
  if (verified_last_hb_) return serialize(verified_last_hb_->get_hb());
  return {};
}

void Runner::rewriteGivenUpHeartbeat(const std::shared_ptr<Context>& ctx,
                                     std::unique_lock<std::mutex>& lock, const LeaderInfo& self) {
  if (!handed_hb_ || !handed_hb_->given_up) return;
  // The store may have taken it and carried it to the followers while its
  // echo was late or lost, and nothing the leader reads tells it from one
  // never stored: a heartbeat signed over it would be a break for whoever
  // took it. So none is, however long the store keeps its echo, until a
  // write of it is known written (its echo, or the store read holding it):
  // a failed rewrite fails the broadcast, and the failures count towards
  // the list's give-up as any refused write does, so a store that takes
  // nothing ends the lead with a failure the host hears; one that takes
  // writes again lets the next rewrite through, and the lists go on.
  if (handed_hb_->lead != lead_taken_at_) {
    Log(ctx, nullptr, __func__, __LINE__,
        "the heartbeat given up is dropped: t: " +
            std::to_string(handed_hb_->heartbeat.data().counter()),
        LogLevel_Info);
    handed_hb_.reset();
    return;
  }
  // Given up it stays, whatever this write throws, until known written.
  handed_hb_->late_echo_due.reset();
  const HandedHeartbeat handed = *handed_hb_;
  Log(ctx, nullptr, __func__, __LINE__,
      "writing the heartbeat given up again: t: " +
          std::to_string(handed.heartbeat.data().counter()),
      LogLevel_Info);
  const std::vector<std::uint8_t> previous_heartbeat = previousHeartbeatLocked();
  bool known_written = false;
  {
    lock.unlock();
    const Relock relock(lock);
    known_written = postHeartbeat(ctx, lock, handed.heartbeat, previous_heartbeat, self);
  }
  if (handed_hb_ && handedHeartbeatIs(handed.heartbeat)) {
    handed_hb_.reset();
    heartbeatWrittenLocked(ctx, handed.heartbeat, handed.published, me_, known_written);
  }
}

bool Runner::handedHeartbeatIs(const client::LPLHeartbeat& hb) const {
  return verifiedLastHeartbeatInfo(hb) == verifiedLastHeartbeatInfo(handed_hb_->heartbeat);
}

void Runner::OnLinkDeleted(const std::shared_ptr<Context>& ctx, const std::string& key) {
  RequireWorkerThread(*ctx, "OnLinkDeleted", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_leader_ || std::find(link_keys_.begin(), link_keys_.end(), key) == link_keys_.end()) {
      return;
    }
    Log(ctx, nullptr, __func__, __LINE__,
        "link of the current chain deleted, writing it again: " + key, LogLevel_Info);
    force_coalesce_ = true;
    force_link_ = true;
    force_heartbeat_ = true;
  }
  GetClock()->cond_notify_all(&cv_);
}

std::vector<OutboundMeetingValue> Runner::createLinksLocked(
    const std::shared_ptr<Context>& ctx, BroadcastCoalesceMode mode,
    std::vector<std::string>& left_pkp_keys) {
  force_link_ = false;
  ++state_->v;
  const std::shared_ptr<State> next = getNext();
  next->left_count += state_->left_count;
  next->kicked_count += state_->kicked_count;
  next->is_locked = state_->is_locked;
  std::vector<OutboundMeetingValue> links;
  try {
    if (shouldCoalesce() || mode == BroadcastCoalesceMode::Force) {
      Log(ctx, nullptr, __func__, __LINE__,
          "coalescing state, num_participants: " + std::to_string(state_->participant_size()),
          LogLevel_Info);
      client::LPLState whole;
      toStateLocked(ctx, next, &whole, false);
      fromStateLocked(ctx, *state_, whole, &uid_by_participant_);
      tail_link_hash_.clear();
      *next = *state_;
      left_pkp_keys = leftPKPKeysLocked(ctx);
    }
    do {
      client::LPLChainLink link;
      toStateLocked(ctx, next, link.mutable_state(), true);
      chainOnto(link, tail_link_hash_);
      fromStateLocked(ctx, *state_, link.state(), &uid_by_participant_);
      tail_link_hash_ = createTail(link, WoofDigest(link.state()));
      std::string key = linkKey(tail_link_hash_);
      Log(ctx, nullptr, __func__, __LINE__, "broadcasting new link: " + key, LogLevel_Debug);
      const std::vector<std::uint8_t> serialized = serialize(link);
      std::vector<std::uint8_t> deflated = zlibDeflate(serialized);
      Log(ctx, nullptr, __func__, __LINE__,
          "deflating link: size uncompressed: " + std::to_string(serialized.size()) +
              " compressed: " + std::to_string(deflated.size()) + " (participant_size " +
              std::to_string(next->participant_size()) + ")",
          LogLevel_Debug);
      links.emplace_back(std::move(key), std::move(deflated));
    } while (next->participant_size() != 0);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to toStateLocked: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    throw;
  }
  // Everything next_ held is in the links now. Its totals were just made
  // whole from state_'s; the next changes count from zero again.
  next_ = nullptr;
  logStatesLocked(ctx, "broadcast - links created");
  return links;
}

client::LPLHeartbeat Runner::buildHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                                  const LeaderInfo& self) {
  try {
    client::LPLHeartbeat heartbeat;
    heartbeat.set_leader_key_pack_hash(hashToProtoBytes(pkpHashForParticipant(ctx, self.leader)));
    client::LPLHeartbeatData* data = heartbeat.mutable_data();
    data->mutable_tail()->set_hash_text(tail_link_hash_);
    state_->t = own_heartbeats_.NextCounter(state_->t);
    state_->has_t = true;
    data->set_counter(state_->t);
    data->set_version(state_->v);
    data->set_key_sequence(state_->mk_seqno);
    listed_key_check_.Publishing(state_->mk_seqno);
    client::LPLHeartbeatDataAnnex1* annex = data->mutable_annex_1();
    if (verified_last_hb_) {
      Log(ctx, nullptr, __func__, __LINE__,
          "setting prev hash: " + hexEncodeUnchecked(verified_last_hb_->get_hash()),
          LogLevel_Debug);
      annex->set_previous_heartbeat_hash(hashToProtoBytes(verified_last_hb_->get_hash()));
      annex->set_first_heartbeat(false);
    } else {
      Log(ctx, nullptr, __func__, __LINE__, "no prev hash, setting first heartbeat",
          LogLevel_Debug);
      annex->set_first_heartbeat(true);
    }
    stampAndSign(ctx, heartbeat, self);
    return heartbeat;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to populate heartbeat: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    throw;
  }
}

void Runner::stampAndSign(const std::shared_ptr<Context>& ctx, client::LPLHeartbeat& heartbeat,
                          const LeaderInfo& self) const {
  client::LPLHeartbeatData* data = heartbeat.mutable_data();
  data->mutable_annex_1()->set_monotonic_time(GetClock()->MonotonicTime());
  storeAnnex1Digest(*data);
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = PopulateLPLBinding(self);
  *material.mutable_data() = *data;
  heartbeat.set_signature(containerToProtoBytes(signHeartbeat(ctx, material)));
}

std::size_t Runner::postLinks(const std::shared_ptr<Context>& ctx,
                              const std::vector<OutboundMeetingValue>& links, std::size_t written,
                              const MeetingParticipant& me) {
  for (; written < links.size(); ++written) {
    const OutboundMeetingValue& link = links[written];
    try {
      meeting_value_setter_->SetMeetingValue(ctx, meeting_desc_, me, link.get_key(),
                                             link.get_value());
    } catch (const TakeDown&) {
      // Refused by the meeting's leave: retrying is pointless, and the
      // leave is no failure.
      throw;
    } catch (const std::exception& e) {
      // Tried again at the next pass, not here: a host that keeps failing
      // the writes costs one write a pass and is told of them, as of any
      // heartbeat that keeps failing, and the pass still sees a leader
      // change or a shutdown.
      Log(ctx, nullptr, __func__, __LINE__,
          "failed to post LPL chain link: name: " + link.get_key() +
              " index: " + std::to_string(written) + " err: " + e.what(),
          LogLevel_Error);
      return written;
    }
  }
  Log(ctx, nullptr, __func__, __LINE__, std::to_string(links.size()) + " links posted successfully",
      LogLevel_Debug);
  return written;
}

bool Runner::keepUnwrittenLinksLocked(const std::shared_ptr<Context>& ctx, UnwrittenLinks links) {
  if (leadershipLostLocked()) {
    Log(ctx, nullptr, __func__, __LINE__, "the lead moved on while links were written",
        LogLevel_Info);
    deleteUnfinishedListLocked(ctx, links);
    return false;
  }
  const std::string key = links.links[links.written].get_key();
  unwritten_links_ = std::move(links);
  throw HeartbeatException("failed to post LPL chain link: " + key, kValueNotSet);
}

void Runner::deleteUnfinishedListLocked(const std::shared_ptr<Context>& ctx,
                                        const UnwrittenLinks& links) {
  // No heartbeat names them (one is signed only once all are written), so
  // no successor reads those in the store, late or not: they go with the
  // lead they were made in.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < links.written; ++i) {
    const std::string& key = links.links[i].get_key();
    if (key.starts_with(kMeetingValueLinkKeyPrefix)) keys.push_back(key);
  }
  Log(ctx, nullptr, __func__, __LINE__,
      "deleting the " + std::to_string(keys.size()) + " stored links of an unfinished list",
      LogLevel_Info);
  deleteMeetingValues(ctx, keys);
}

bool Runner::linkPostingStopped(const std::shared_ptr<Context>& ctx,
                                std::unique_lock<std::mutex>& lock) {
  lock.lock();
  const bool leadership_lost = leadershipLostLocked();
  const bool shutting_down = should_shutdown_;
  lock.unlock();
  std::string why;
  if (leadership_lost) {
    why = "we are no longer the leader, stopping LPL link posting";
  } else if (meeting_value_setter_->IsShutdown()) {
    why = "meeting value setter shutdown, stopping LPL link posting";
  } else if (shutting_down) {
    why = "we are shutting down, stopping LPL link posting";
  } else {
    return false;
  }
  Log(ctx, nullptr, "postLinks", __LINE__, why, LogLevel_Info);
  return true;
}

bool Runner::leadershipLostLocked() const {
  // The worker applies a leader change only after the broadcast, so any
  // change announced since the lead was taken up ends this leadership: one
  // that names this device again starts a new one, bootstrapped afresh.
  return !is_leader_ || leader_changes_ != lead_taken_at_;
}

bool Runner::postHeartbeat(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                           const client::LPLHeartbeat& heartbeat,
                           const std::vector<std::uint8_t>& previous_heartbeat,
                           const LeaderInfo& self) {
  const MeetingParticipant me = self.leader.get_participant();
  // Once handed to the host this heartbeat may be stored and verified by
  // followers, whatever its echo says: it stays the one heartbeat of its
  // step, written again byte for byte, never signed anew. A compare-and-set
  // another writer refused yields no echo at all, so it is given up after
  // one wake-up, not the echo's whole time-out: whoever writes "hb" between
  // this leader's writes costs it a wake-up, and the heartbeat is still
  // fresh when written again.
  const std::vector<std::uint8_t> written = serialize(heartbeat);
  try {
    // Without a previous heartbeat the old value is empty: a plain set.
    meeting_value_setter_->SetMeetingValue(ctx, meeting_desc_, me, kMeetingValueHeartbeatKey,
                                           written, previous_heartbeat, default_wakeup_interval);
    Log(ctx, nullptr, __func__, __LINE__, "heartbeat value posted successfully", LogLevel_Debug);
    return true;
  } catch (const TakeDown&) {
    // The meeting's leave refused it: nothing to look for or write over.
    lock.lock();
    force_heartbeat_ = true;
    throw;
  } catch (const SetMeetingValueException&) {
    Log(ctx, nullptr, __func__, __LINE__,
        "failed to post heartbeat, likely due to compare and set failure", LogLevel_Error);
    if (storedCopyOf(ctx, lock, me, heartbeat, written) == StoredCopy::kHeld) return true;
    if (linkPostingStopped(ctx, lock)) {
      lock.lock();
      force_heartbeat_ = true;
      throw;
    }
  }
  // Anybody can write "hb", as often as it likes: what the store holds
  // instead of this heartbeat decides nothing, and the heartbeat is written
  // over it at once, or no heartbeat would get through again.
  Log(ctx, nullptr, __func__, __LINE__, "writing the heartbeat over the stored value",
      LogLevel_Info);
  try {
    meeting_value_setter_->SetMeetingValue(ctx, meeting_desc_, me, kMeetingValueHeartbeatKey,
                                           written);
  } catch (const TakeDown&) {
    lock.lock();
    force_heartbeat_ = true;
    throw;
  } catch (const SetMeetingValueException&) {
    Log(ctx, nullptr, __func__, __LINE__, "failed to write the heartbeat over it", LogLevel_Error);
    const StoredCopy copy = storedCopyOf(ctx, lock, me, heartbeat, written);
    if (copy == StoredCopy::kHeld) return true;
    lock.lock();
    if (copy == StoredCopy::kUnread && unconfirmedLongEnoughLocked(heartbeat)) {
      // Neither its echo nor a read can tell; taking it as written signs
      // nothing over it, and the next heartbeat carries its whole list on,
      // but ends none of the failures: no write is known made.
      Log(ctx, nullptr, __func__, __LINE__,
          "the host can neither echo nor read back the heartbeat: taken as written", LogLevel_Info);
      lock.unlock();
      return false;
    }
    force_heartbeat_ = true;
    // Its echo may still come: the next heartbeat waits a wake-up for it,
    // and writes it again first.
    const std::chrono::nanoseconds echo_wait = std::chrono::seconds(default_wakeup_interval);
    if (handed_hb_) {
      handed_hb_->late_echo_due = GetClock()->MonotonicTime() + echo_wait.count();
      handed_hb_->given_up = true;
    }
    // A failed write, whether or not a read could tell it refused: the
    // silence a give-up waits for runs on from the last write known made,
    // or a host failing every read would put the give-up off for ever.
    throw;
  }
  Log(ctx, nullptr, __func__, __LINE__, "heartbeat value posted successfully", LogLevel_Debug);
  return true;
}

Runner::StoredCopy Runner::storedCopyOf(const std::shared_ptr<Context>& ctx,
                                        std::unique_lock<std::mutex>& lock,
                                        const MeetingParticipant& me,
                                        const client::LPLHeartbeat& heartbeat,
                                        const std::vector<std::uint8_t>& written) {
  // A write whose echo was lost may still have been stored, and followers
  // may have verified it: anything but chaining the next heartbeat from it
  // forks the chain they check. Only the very bytes written count; any
  // other value, the leader's own older heartbeat included, decides nothing.
  try {
    if (readStoredHeartbeatValue(ctx, me) == written) {
      Log(ctx, nullptr, __func__, __LINE__, "the store holds the heartbeat all the same",
          LogLevel_Info);
      return StoredCopy::kHeld;
    }
  } catch (const HostReadFailed&) {
    return StoredCopy::kUnread;
  }
  // Seen refused: the time it may be taken as written after counts from
  // here, so that a read the host fails now and then never passes a write
  // the store keeps refusing for one it took.
  lock.lock();
  if (handed_hb_ && handedHeartbeatIs(heartbeat)) {
    handed_hb_->unrefuted_since = GetClock()->MonotonicTime();
  }
  lock.unlock();
  return StoredCopy::kOther;
}

bool Runner::unconfirmedLongEnoughLocked(const client::LPLHeartbeat& heartbeat) const {
  return handed_hb_ && !leadershipLostLocked() && handed_hb_->lead == lead_taken_at_ &&
         handedHeartbeatIs(heartbeat) &&
         GetClock()->MonotonicTime() - handed_hb_->unrefuted_since >=
             std::chrono::nanoseconds(kUnconfirmedTakenAsWrittenAfter).count();
}

}  // namespace jexobase::lpl
