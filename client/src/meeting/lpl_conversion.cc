/*
 * Converts between the runner's member lists and the messages stored in a chain link. On the way
 * out, fetchBroadcastKeyPacks reads key packs into the cache with the lock released,
 * holdBackUnreadNewcomersLocked takes newcomers without a pack off the next list, and
 * toStateLocked drains a State into a link. On the way in, fromStateLocked plays a link onto a
 * State: keyed members, then departures, then totals. Conversions that need a key pack by its hash
 * require it in the cache, so packs have to be read beforehand.
 */
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/client_exception.h"
#include "core/heartbeat_exception.h"
#include "core/hex.h"
#include "core/log_level.h"
#include "core/proto_bytes.h"
#include "core/take_down.h"
#include "meeting/host_read_failed.h"
#include "meeting/lpl.h"
#include "meeting/lpl_resolved_key_packs.h"
#include "meeting/pkps.h"
#include "meeting/relock.h"
#include "zududur/cpp/public_key_hex.h"
#include "zududur/cpp/signing_key_verifying_only.h"
#include "zududur/cpp/size_checks.h"
#include "zududur/cpp/woof/annex_digest.h"

namespace jexobase::lpl {

namespace {

constexpr auto kNullState = static_cast<HeartbeatFailureServerReason>(4);
constexpr auto kDeviceKeyMismatch = static_cast<InternalErrorExtendedCode>(83);
constexpr auto kNotKeyed = static_cast<InternalErrorExtendedCode>(151);

// Besides the key pack hash, sameKeyedMember compares just the two fields written here. A field
// added here has to be compared there as well, or a change of it would pass for the same entry.
void toLPLMemberProfile(const ParticipantProfile& profile, client::LPLMemberProfile* out) {
  out->set_user_name(profile.user_name);
  out->set_flags(profile.flags);
}

}  // namespace

// A runner made without a key-pack cache can name only participants whose
// entries carry their hashes and keys.
ParticipantKeyPacks& Runner::keyPacks() const {
  if (pkps_ == nullptr) throw InternalError(1, "no participant key packs", EXT_CODE_NONE);
  return *pkps_;
}

PKPVerifyMode Runner::pkpVerifyModeLocked() const {
  // A follower trusts the leader's list for the signatures; the leader itself
  // checks every key pack it publishes.
  return is_leader_ ? PKPVerifyMode::kFull : PKPVerifyMode::kSkipSignatures;
}

// The entry's own hash wins, and the cache is asked only for an entry without one. For such
// entries fetchBroadcastKeyPacks looks the participant up beforehand.
PKP::Hash Runner::pkpHashForParticipant(const std::shared_ptr<Context>& ctx,
                                        const ParticipantInfoUser& u) {
  if (!u.get_pkp_hash().empty()) return protoBytesToHash(u.get_pkp_hash());
  return keyPacks().GetCachedForMeetingParticipant(ctx, u.get_participant()).hash;
}

// Tries the cheapest source first: a key the entry carries needs no cache, a hash needs its pack
// cached, and an entry with neither yields nullopt, which toLPLPastMember turns into a past member
// without a device key.
std::optional<jexobox::signing::PublicKey> Runner::devicePublicKeyForParticipant(
    const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& u) {
  if (!u.get_device_public_key_hex().empty()) {
    return SigningKeyVerifyingOnly(EdDSAPublicKeyHex(u.get_device_public_key_hex())).PublicKey();
  }
  if (!u.get_pkp_hash().empty()) {
    const PKP::Hash hash = protoBytesToHash(u.get_pkp_hash());
    // GetWithPKPHash can go to the host, as fetchBroadcastKeyPacks uses it to do. Requiring the
    // pack in the cache first makes a missing one fail here instead of being read while the lock
    // is held.
    keyPacks().RequireCached(hash);
    return keyPacks()
        .GetWithPKPHash(ctx, hash, pkpVerifyModeLocked())
        .device_signing_key.PublicKey();
  }
  Log(ctx, nullptr, __func__, __LINE__, "no key for: " + u.printf(), LogLevel_Debug);
  return std::nullopt;
}

// Called with the lock held, which is given up during the reads, so a caller must not rely on what
// it read from state_ or next_ before the call. The result is the first host failure met, if there
// was one; other failures are left to the conversions. Only a TakeDown leaves by exception from
// the reads.
std::optional<HostReadFailed> Runner::fetchBroadcastKeyPacks(const std::shared_ptr<Context>& ctx,
                                                             std::unique_lock<std::mutex>& lock) {
  std::optional<HostReadFailed> unread;
  std::vector<PKP::Hash> hashes;
  // Looked up through their mapping items on the board.
  std::vector<MeetingParticipant> unnamed;
  const auto add = [&](const ParticipantInfoUser& u) {
    if (!u.get_pkp_hash().empty()) {
      hashes.push_back(protoBytesToHash(u.get_pkp_hash()));
    } else {
      unnamed.push_back(u.get_participant());
    }
  };
  // Past members need theirs only for a device key they do not carry.
  const auto addPast = [&](const ParticipantInfoUser& u) {
    // A past member with neither hash nor key is not looked up either:
    // devicePublicKeyForParticipant returns nothing for it without asking the cache.
    if (!u.get_pkp_hash().empty() && u.get_device_public_key_hex().empty()) add(u);
  };
  add(li_.leader);
  for (const State* src : {state_.get(), next_.get()}) {
    if (src == nullptr) continue;
    for (const ParticipantInfoUser& u : src->keyed) add(u);
    for (const ParticipantInfoUser& u : src->left) addPast(u);
    for (const ParticipantInfoUser& u : src->kicked) addPast(u);
  }
  // A participant often stands in both state_ and next_, so its hash is collected twice. Sorting
  // brings equal hashes together for unique: B, A, B becomes A, B, B and then A, B.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  // Taken while the lock is still held, since it reads is_leader_. The batch and the single reads
  // after it then use the same mode, even if the lead changes meanwhile.
  const PKPVerifyMode mode = pkpVerifyModeLocked();
  lock.unlock();
  const Relock relock(lock);
  for (const MeetingParticipant& participant : unnamed) {
    try {
      keyPacks().GetForMeetingParticipant(ctx, participant);
    } catch (const TakeDown&) {
      // The meeting's leave gave the read up: none of the others can be had.
      throw;
    } catch (const HostReadFailed& e) {
      if (!unread) unread = e;
    } catch (const std::exception& e) {
      // The conversion that needs it fails on the missing pack.
      Log(ctx, nullptr, __func__, __LINE__,
          "failed to look up the key pack of " + participant.printf_short() + ": " + e.what(),
          LogLevel_Debug);
    }
  }
  try {
    keyPacks().GetWithPKPHashes(ctx, hashes, mode);
    // The batch succeeded, but a lookup of an unnamed participant may have failed before it, so
    // that failure is still handed back.
    return unread;
  } catch (const TakeDown&) {
    // This handler has to stand before the one for std::exception, which would otherwise swallow
    // the take-down and go on to read each pack alone.
    throw;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        std::string("failed to fetch the key packs together: ") + e.what(), LogLevel_Debug);
  }
  // One pack that cannot be had fails the batch; the others are fetched alone,
  // and the conversion that needs the missing one reports it.
  for (const PKP::Hash& hash : hashes) {
    try {
      keyPacks().GetWithPKPHash(ctx, hash, mode);
    } catch (const TakeDown&) {
      throw;
    } catch (const HostReadFailed& e) {
      if (!unread) unread = e;
    } catch (const std::exception&) {
      // Reported by the conversion that needs it.
    }
  }
  return unread;
}

// Takes the newcomers whose key pack is not cached out of next_ and hands them to the caller, who
// then holds the only record of them here and has to list them again later. Without this,
// toLPLMember would fail on the first such member and with it the whole list.
std::vector<ParticipantInfoUser> Runner::holdBackUnreadNewcomersLocked(
    const std::shared_ptr<Context>& ctx) {
  std::vector<ParticipantInfoUser> held;
  if (next_ == nullptr) return held;
  const auto cached = [&](const ParticipantInfoUser& u) {
    if (u.get_pkp_hash().empty()) {
      return keyPacks().FindForMeetingParticipant(ctx, u.get_participant()) != nullptr;
    }
    try {
      keyPacks().RequireCached(protoBytesToHash(u.get_pkp_hash()));
      return true;
    } catch (const ClientException&) {
      // RequireCached reports a missing pack by throwing, which here only means that the newcomer
      // waits. Exceptions of other kinds still reach the caller.
      return false;
    }
  };
  for (auto it = next_->keyed.begin(); it != next_->keyed.end();) {
    if (cached(*it)) {
      ++it;
      continue;
    }
    Log(ctx, nullptr, __func__, __LINE__,
        "listed once its key pack is read: " + it->get_participant().printf_short(), LogLevel_Info);
    // Copied before the removal, which ends the entry's life in the list. The iterator goes on
    // from what remove returns.
    held.push_back(*it);
    it = next_->keyed.remove(it);
  }
  return held;
}

void Runner::toLPLMember(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& u,
                         client::LPLMember* out) {
  out->set_key_pack_hash(hashToProtoBytes(pkpHashForParticipant(ctx, u)));
  toLPLMemberProfile(u.get_participant().profile, out->mutable_profile());
}

// Unlike a keyed member, a past one is written out with its ids and device key instead of a key
// pack hash, so that fromLPLPastMember can rebuild it without any key pack.
void Runner::toLPLPastMember(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& u,
                             client::LPLPastMember* out) {
  const MeetingParticipant participant = u.get_participant();
  out->set_user_id(u.get_uid());
  out->set_hardware_id(participant.hardware_id);
  out->set_meeting_user_id(containerToProtoBytes(participant.meeting_user_id));
  out->set_node_id(participant.unique_id);
  if (const auto key = devicePublicKeyForParticipant(ctx, u)) {
    out->set_device_signing_key(containerToProtoBytes(*key));
  }
  toLPLMemberProfile(participant.profile, out->mutable_profile());
  out->mutable_annex_1()->set_can_be_hidden(u.CanBeHidden());
  // The digest is stored once the annex is filled in. A field of the annex set after this would
  // not be covered by it.
  storeAnnex1Digest(*out);
}

// Moves entries from src into out, so src is left with what did not fit and can fill a further
// link. Callers have to pass a State they can spare. The version and the leader come from the
// runner, while the totals and the lock flag come from src.
void Runner::toStateLocked(const std::shared_ptr<Context>& ctx, const std::shared_ptr<State>& src,
                           client::LPLState* out, bool limit) {
  if (src == nullptr) throw HeartbeatException("null from state", kNullState);
  out->set_version(state_->v);
  out->set_leader_key_pack_hash(hashToProtoBytes(pkpHashForParticipant(ctx, li_.leader)));
  client::LPLStateAnnex1* annex = out->mutable_annex_1();
  annex->set_left_total(src->left_count);
  annex->set_kicked_total(src->kicked_count);
  annex->set_locked(src->is_locked);
  storeAnnex1Digest(*out);

  // One count runs over the three lists. A link takes keyed members up to
  // one past the link size, past members up to the link size.
  std::uint64_t count = 0;
  for (auto it = src->keyed.begin(); it != src->keyed.end();) {
    toLPLMember(ctx, *it, out->add_keyed());
    // Removed only after its conversion succeeded: an entry whose key pack is missing throws above
    // and is still in src.
    it = src->keyed.remove(it);
    if (limit && ++count > max_link_size_) {
      Log(ctx, nullptr, __func__, __LINE__, "enforcing max link sized for keyed", LogLevel_Debug);
      return;
    }
  }
  const auto movePast = [&](auto& collection, auto* field, const char* which) {
    for (auto it = collection.begin(); it != collection.end();) {
      toLPLPastMember(ctx, *it, field->Add());
      it = collection.remove(it);
      // The count goes on from the keyed members and is checked after the move. With a link size
      // of 3, 2 keyed members leave room for 1 past member, while 3 keyed members are still
      // followed by 1, giving 4 entries. Without a limit nothing is counted.
      if (limit && ++count >= max_link_size_) {
        Log(ctx, nullptr, "toStateLocked", __LINE__,
            std::string("enforcing max link sized for ") + which, LogLevel_Debug);
        return false;
      }
    }
    return true;
  };
  // A full link ends here, so kicked members wait in src until those who left are written.
  if (!movePast(src->left, out->mutable_left(), "left")) return;
  movePast(src->kicked, out->mutable_kicked(), "kicked");
}

ParticipantInfoUser Runner::fromLPLMember(const std::shared_ptr<Context>& ctx,
                                          const client::LPLMember& m) {
  const PKP::Hash hash = protoBytesToHash(m.key_pack_hash());
  keyPacks().RequireCached(hash);
  const PKP pkp = keyPacks().IncomingPKPHash(ctx, hash, pkpVerifyModeLocked());
  return pkp.ToParticipantInfoUser(fromLPLMemberProfile(m.profile()));
}

// Needs no key pack: the user is built from the message alone, with an empty key pack hash. A
// missing device key stays an empty string, matching toLPLPastMember, which writes none when it
// knows none.
ParticipantInfoUser Runner::fromLPLPastMember(const std::shared_ptr<Context>& /*ctx*/,
                                              const client::LPLPastMember& m) {
  std::string device_key_hex;
  if (!m.device_signing_key().empty()) {
    jexobox::signing::PublicKey key{};
    jexobox::util::check_length_and_copy(key, m.device_signing_key(), "from_string: PublicKey k");
    device_key_hex = SigningKeyVerifyingOnly(key).PublicKeyHex();
  }
  const MeetingParticipant participant(MeetingUserID(protoBytesToBytes(m.meeting_user_id())),
                                       m.node_id(), m.hardware_id(),
                                       fromLPLMemberProfile(m.profile()));
  ParticipantInfoUser user(UserID(m.user_id()), participant, "", device_key_hex, JBDeviceID(),
                           IdentityVisibility(), IdentityInfo());
  if (m.has_annex_1() && m.annex_1().can_be_hidden()) user.SetCanBeHidden(true);
  return user;
}

// Plays one link onto out, which may be partly changed when an exception leaves here;
// verifyAndApplyHeartbeat therefore works on copies. With departures given, they are collected for
// the caller to track after its commit; with null they are tracked at once.
void Runner::fromStateLocked(const std::shared_ptr<Context>& ctx, State& out,
                             const client::LPLState& in, State::UIDByParticipant* uids,
                             ResolvedKeyPacks* resolved, KeyedPlaces* places,
                             std::vector<Departure>* departures) {
  for (int position = 0; position < in.keyed_size(); ++position) {
    const client::LPLMember& member = in.keyed(position);
    // Stored again, the entry would change nothing: its user id and its
    // absence from left stand as its last storing left them.
    if (places != nullptr && places->holds(position, member)) continue;
    try {
      const ParticipantInfoUser* entry =
          resolved == nullptr
              ? nullptr
              : resolved->entryFor(position, member.key_pack_hash(), member.profile());
      // A null entry, from no resolved packs or from none for this place, falls back to converting
      // the member here, which requires its pack in the cache.
      const ParticipantInfoUser& stored =
          out.addKeyedParticipant(entry != nullptr ? *entry : fromLPLMember(ctx, member), uids);
      if (places != nullptr) places->played(position, stored, member);
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "failed to add keyed member: pkp_hash: " + hexEncodeUnchecked(member.key_pack_hash()) +
              " err: " + e.what(),
          FailureLogLevel(std::current_exception()));
      throw;
    }
  }
  for (const client::LPLPastMember& member : in.left()) {
    const ParticipantInfoUser listed = fromLPLPastMember(ctx, member);
    // Read before removeParticipant takes the entry off the keyed list. The past member itself
    // carries no hash, so afterwards it could not be found this way.
    const std::string key_pack_hash = out.keyedPackHash(listed);
    const Departure departure{out.removeParticipant(listed, uids), key_pack_hash};
    if (departures != nullptr) {
      departures->push_back(departure);
    } else {
      trackDeparture(ctx, departure);
    }
  }
  for (const client::LPLPastMember& member : in.kicked()) {
    const Departure departure{fromLPLPastMember(ctx, member), "", true};
    out.kickParticipant(departure.user, uids);
    if (departures != nullptr) {
      departures->push_back(departure);
    } else {
      trackDeparture(ctx, departure);
    }
  }
  if (in.has_annex_1()) {
    // The writer's totals replace the counts instead of being added to them, as a limited link may
    // carry only some of the past members: 2 left entries with a left_total of 7 give a left_count
    // of 7. Without the annex, the counts and the lock flag are not set here.
    out.left_count = in.annex_1().left_total();
    out.kicked_count = in.annex_1().kicked_total();
    out.is_locked = in.annex_1().locked();
  }
  if (places != nullptr) places->linkPlayed(in);
}

// Passes when nothing is recorded for this user and hardware id, and otherwise only if every
// recorded key equals the given one. With A recorded, A passes and B throws; with both A and B
// recorded, either one throws.
void Runner::CheckDeviceKey(const std::shared_ptr<Context>& ctx, const UserID& uid,
                            const std::string& hardware_id, const EdDSAPublicKeyHex& key) {
  std::lock_guard<std::mutex> lock(left_device_keys_mutex_);
  const auto found = left_device_keys_.find({uid, hardware_id});
  if (found == left_device_keys_.end()) return;
  const auto& keys = found->second;
  if (std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return k == key; })) return;
  const std::string message = "device key doesn't match user_id=" + uid + "; hw_id=" + hardware_id;
  Log(ctx, nullptr, __func__, __LINE__, message, LogLevel_Error);
  throw InternalError(1, message, kDeviceKeyMismatch);
}

// Takes mutex_ itself, so it must not be called with that lock held. It looks only in the applied
// list, so a participant present only in next_ is reported as not found, by exception.
PKP::Hash Runner::GetKeyedParticipantPKPHash(const std::shared_ptr<Context>& ctx,
                                             const MeetingParticipant& p) {
  std::vector<ParticipantInfoUser> keyed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the search and the error message need no lock. A missing state_ leaves the
    // copy empty and ends in the same exception as an unknown participant.
    if (state_ != nullptr) keyed.assign(state_->keyed.begin(), state_->keyed.end());
  }
  const auto found = std::find_if(keyed.begin(), keyed.end(), [&](const ParticipantInfoUser& u) {
    return u.get_participant() == p;
  });
  if (found != keyed.end()) return protoBytesToHash(found->get_pkp_hash());
  const std::string message = "unable to find keyed participant PKP hash: mp: " + p.printf();
  Log(ctx, nullptr, __func__, __LINE__, message, LogLevel_Error);
  throw ClientException(1, std::string(__func__) + ": " + message, kNotKeyed);
}

}  // namespace jexobase::lpl
