#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/bulletin_board_item.h"
#include "client/meeting.pb.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/error_desc.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/host_read_failed.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/left_list_syncer.h"
#include "meeting/lpl.h"
#include "meeting/meeting.h"
#include "meeting/meeting_seed_box.h"
#include "meeting/meeting_tasks.h"
#include "meeting/mkc.h"
#include "meeting/pkps.h"
#include "meeting/ratchet.h"
#include "meeting/secret_key_seeds.h"
#include "raradiver/v1/events.pb.h"
#include "runtime/global_context.h"
#include "runtime/manager.h"
#include "telemetry/telemetry.h"
#include "util/sig_material_hashes.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

namespace {

// A full generation after the first switches once every participant has had
// time to receive it.
constexpr std::chrono::milliseconds kFirstGenerationDelay{0};
constexpr std::chrono::milliseconds kLaterGenerationDelay{2000};

constexpr int kExtCodeNoNewKey = 79;

// What judging a mapping item depends on besides its author: the pack it
// names, when it is a mapping that parses, else its category and bytes. The
// two kinds never meet, so no bytes posted as a mapping pass for a pack's
// hash.
std::string verdictOf(const BulletinBoardItem& item) {
  const std::string payload(item.payload.begin(), item.payload.end());
  if (item.category == kBulletinBoardCategoryParticipantKeyPack && !payload.empty()) {
    try {
      return "pack:" +
             protoParseFromString<client::ParticipantKeyPackMapping>(payload).key_pack_hash();
    } catch (const ProtobufParseException&) {
    }
  }
  return "item:" + item.category + ":" + payload;
}

// Each author's latest key-pack mapping, in board order. A pass keys or
// refuses an author once: anyone can post mapping after mapping, and each
// stale one would otherwise cost the pass a lookup, a rejection and a
// telemetry event until passes outlast the interval between them.
std::vector<BulletinBoardItem> latestPerAuthor(std::vector<BulletinBoardItem> items) {
  std::map<MeetingParticipant, std::size_t> latest;
  for (std::size_t i = 0; i < items.size(); ++i) latest[items[i].author] = i;
  std::vector<BulletinBoardItem> out;
  out.reserve(latest.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (latest.at(items[i].author) == i) out.push_back(std::move(items[i]));
  }
  return out;
}

// Seed items name no sender: the host delivers them as the leader's.
const MeetingParticipant kNoSender{};

ClientException rekeyError(const std::string& text, int ext_code) {
  return ClientException(1, "Rekey: " + text, static_cast<InternalErrorExtendedCode>(ext_code));
}

// Waits, at most the slot's longest wait, for what a rekey pass needs
// first; a failure is logged after `failure` and passed on.
template <typename T>
void awaitSettled(const LabelingLogger& logger, const std::shared_ptr<Context>& ctx,
                  const std::shared_ptr<AsyncValueReader<T>>& value, const std::string& failure) {
  try {
    if (!value) throw std::logic_error("not set up yet");
    value->WaitForResolveAndGet(ctx, std::nullopt);
  } catch (const std::exception& e) {
    logger.Log(ctx, nullptr, "Rekey", __LINE__, failure + e.what(),
               FailureLogLevel(std::current_exception()));
    throw;
  }
}

// A rekey pass's full key, from its making to the end of the pass: however
// the pass ends, the key manager hears whether the list took the key.
class FullKeyRollout {
 public:
  FullKeyRollout(IMeetingKeyManager& manager, const std::shared_ptr<Context>& ctx)
      : manager_(manager), ctx_(ctx) {}
  ~FullKeyRollout() { manager_.EndFullRekeyRollout(ctx_, announced_); }
  FullKeyRollout(const FullKeyRollout&) = delete;
  FullKeyRollout& operator=(const FullKeyRollout&) = delete;
  void Announced() { announced_ = true; }

 private:
  IMeetingKeyManager& manager_;
  const std::shared_ptr<Context>& ctx_;
  bool announced_ = false;
};

}  // namespace

void Meeting::Rekey(const std::shared_ptr<Context>& ctx) {
  // The pass keys under this lead only: once the host names another leader,
  // it writes nothing more, and the leader that follows keys everyone.
  const std::optional<Lead> lead = heldLead();
  if (!joined() || !lead) {
    Log(ctx, nullptr, __func__, __LINE__, "either not joined or not leader, abandoning",
        LogLevel_Debug);
    return;
  }
  TraceLogger const trace(ctx, "Rekey", this, __func__, __LINE__);
  lpl_->GetBootstrapStatus()->WaitForResolveAndGet(ctx, std::nullopt);
  Log(ctx, nullptr, __func__, __LINE__, "LPL bootstrapped; checking if PKP posted", LogLevel_Debug);
  awaitSettled(*this, ctx, ownKeyPackPost(), "can't rekey because posting self pkp failed: ");
  Log(ctx, nullptr, __func__, __LINE__, "PKP posted; checking for feature flag exchange",
      LogLevel_Debug);
  awaitSettled(*this, ctx, ff_ready_, "can't rekey because exchanging feature flags failed: ");
  Log(ctx, nullptr, __func__, __LINE__, "beginning rekey", LogLevel_Info);

  if (!leads(ctx, *lead, "no full key is made")) return;
  // The key is made before the board is read: a key pack that reaches the
  // key manager before the key is stored is on the board this pass reads,
  // and one that reaches it after is given this key.
  FullKeyRollout rollout(*mk_manager_, ctx);
  std::shared_ptr<const SecretKeySeed> seed;
  try {
    // A list this leader took over may lag a key its predecessor already
    // made: a generation made twice, with two seeds, would leave whoever
    // holds the first on it.
    seed = mk_manager_->GetNextFullRekeySKS(ctx, lpl_->SignedGeneration(), keysUnderLead(*lead));
  } catch (const TakeDown&) {
    // The meeting is being left: the pass ends with it, as no failure.
    throw;
  } catch (const std::exception& e) {
    throw rekeyMadeNoKey(ctx, e.what());
  }
  if (!seed) {
    if (!leads(ctx, *lead, "no full key is announced")) return;
    throw rekeyError("GetNextFullRekeySKS returned a nullptr", 78);
  }

  std::vector<BulletinBoardItem> to_rekey;
  std::vector<MeetingParticipant> to_remove;
  try {
    left_list_syncer_->ReadForPass(ctx, to_rekey, to_remove);
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("error getting rekey users: ") + e.what(),
        FailureLogLevel(std::current_exception()));
    throw;
  }
  removeDeparted(ctx, to_remove);
  const std::vector<BulletinBoardItem> on_board = std::move(to_rekey);
  to_rekey = latestPerAuthor(on_board);
  forgetRefusalsTheListLetGo();
  const MeetingParticipant me = getMe();
  // Everything the pass reads from the host is read before the key is
  // announced: a read that fails then fails a pass that moved nobody, where
  // after it the leader would be on a key it boxed for nobody until the
  // retried pass made another, and the failure is no participant's.
  std::vector<MappedKeyPack> packs = mappedKeyPacks(ctx, to_rekey, on_board, me);
  dropRefusedBefore(to_rekey, packs);
  Log(ctx, nullptr, __func__, __LINE__, "getting meeting key challenges", LogLevel_Debug);
  const auto challenges = mk_challenger_->GetMeetingChallenges(ctx, to_rekey);
  const std::uint32_t generation = seed->Generation();
  const bool first = feature_flags_.ratchet ? isFirstGeneration(generation) : generation == 1;
  // A key the list does not announce retires nobody: departures wait for it.
  switch (announceOwnKey(ctx, *lead, generation,
                         first ? kFirstGenerationDelay : kLaterGenerationDelay)) {
    case lpl::Runner::OwnKey::kAnnounced:
      break;
    case lpl::Runner::OwnKey::kNotLeading:
      // Its lead ended, or its list is not yet this device's: the take-over
      // of a list this device leads forces a pass of its own.
      Log(ctx, nullptr, __func__, __LINE__,
          "generation " + std::to_string(generation) + " is boxed for nobody", LogLevel_Info);
      return;
    case lpl::Runner::OwnKey::kRefused:
      throw rekeyMadeNoKey(
          ctx, "the participant list did not take generation " + std::to_string(generation));
  }
  rollout.Announced();
  rekey_failure_told_ = false;
  lpl_->AddKeyedParticipant(ctx, toParticipantInfoUser(ctx, me));

  const std::string gen = std::to_string(generation);
  Log(ctx, nullptr, __func__, __LINE__,
      "rekeying generation " + gen + " for " + std::to_string(to_rekey.size()) + " participants",
      LogLevel_Info);
  for (std::size_t i = 0; i < to_rekey.size(); ++i) {
    const BulletinBoardItem& item = to_rekey[i];
    if (item.author == me) {
      if (!ownDeviceKeyUnchanged(ctx, me)) return;
      Log(ctx, nullptr, __func__, __LINE__, "skipping self", LogLevel_Debug);
      continue;
    }
    try {
      if (packs[i].pkp == nullptr) std::rethrow_exception(packs[i].refusal);
      Log(ctx, nullptr, __func__, __LINE__, "boxing gen " + gen + " for " + item.author.printf(),
          LogLevel_Debug);
      if (!boxMKForParticipantLocked(ctx, *lead, item.author, *packs[i].pkp, *seed, challenges,
                                     first)) {
        return;
      }
    } catch (const TakeDown&) {
      // A read or a box the leave gave up is no participant's refusal.
      throw;
    } catch (const std::exception& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "Removing " + item.author.printf_short() + " because rekey failed: " + e.what(),
          LogLevel_Error);
      if (packs[i].pkp != nullptr) {
        rememberIfRefusedForGood(item.author,
                                 packs[i].pkp->ToParticipantInfoUser(item.author.profile));
      }
      rejectUnkeyable(ctx, item.author, me, raradiver::v1::UE_SKIPBOXMK_REKEY, UserID(),
                      item.author.meeting_user_id);
    }
  }
  Log(ctx, nullptr, __func__, __LINE__, "Rekey done for generation " + gen, LogLevel_Info);
}

lpl::Runner::OwnKey Meeting::announceOwnKey(const std::shared_ptr<Context>& ctx, const Lead& lead,
                                            std::uint32_t generation,
                                            std::chrono::milliseconds delay) {
  try {
    return lpl_->OnOwnKeyRotation(ctx, generation, delay, announcesUnderLead(lead, generation));
  } catch (const std::exception& e) {
    Log(ctx, nullptr, "announceOwnKey", __LINE__,
        std::string("failed to register key rotation with LPL: ") + e.what(), LogLevel_Error);
  }
  return lpl::Runner::OwnKey::kRefused;
}

ClientException Meeting::rekeyMadeNoKey(const std::shared_ptr<Context>& ctx,
                                        const std::string& why) {
  Log(ctx, nullptr, "Rekey", __LINE__, "no new key: " + why, LogLevel_Error);
  if (!rekey_failure_told_) {
    rekey_failure_told_ = true;
    OnJexobaseError(ctx, ErrorDesc(1, "Rekey made no new meeting key: " + why));
  }
  return rekeyError("no new key: " + why, kExtCodeNoNewKey);
}

std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>> Meeting::ownKeyPackPost() {
  std::lock_guard<std::mutex> lock(leader_mu_);
  return pkp_post_result_;
}

void Meeting::rejectUnkeyable(const std::shared_ptr<Context>& ctx,
                              const MeetingParticipant& participant, const MeetingParticipant& me,
                              raradiver::v1::UnexpectedErrorTyp type, const UserID& uid,
                              const MeetingUserID& meeting_user_id) {
  // The others of the pass are still to be keyed, whatever happens here.
  try {
    sendMeetingRejection(ctx, participant);
    GetTelemetry()->QueueUnexpectedError(ctx, me.meeting_user_id, uid, meeting_user_id,
                                         desc_.meeting_uuid, type,
                                         std::make_exception_ptr(std::exception()));
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "unable to reject " + participant.printf_short() + ": " + e.what(),
        FailureLogLevel(std::current_exception()));
  }
}

void Meeting::removeDeparted(const std::shared_ptr<Context>& ctx,
                             const std::vector<MeetingParticipant>& to_remove) {
  if (to_remove.empty()) return;
  Log(ctx, nullptr, __func__, __LINE__,
      "attempting to remove " + std::to_string(to_remove.size()) + " users", LogLevel_Debug);
  for (const auto& participant : to_remove) {
    if (lpl_->IsQueuedForRemoval(ctx, participant)) {
      Log(ctx, nullptr, __func__, __LINE__, "skipping remove: " + participant.printf_short(),
          LogLevel_Debug);
      continue;
    }
    Log(ctx, nullptr, __func__, __LINE__, "removing " + participant.printf_short(), LogLevel_Debug);
    lpl_->RemoveParticipantByMapKey(ctx, participant.ToMapKey(), ParticipantLeftReason_Left);
  }
}

bool Meeting::ownDeviceKeyUnchanged(const std::shared_ptr<Context>& ctx,
                                    const MeetingParticipant& me) {
  try {
    lpl_->CheckDeviceKey(ctx, GCtx()->GetUID(), GCtx()->GetHardwareID(),
                         EdDSAPublicKeyHex(ctx->GetDeviceKey().PublicSigningKeyHex()));
    return true;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "error when checking device key for " + me.printf_short() +
            "aborting the meeting: " + e.what(),
        LogLevel_Error);
    tellHostError(ctx, ErrorDesc(1, "Unable to host meeting, device key changed."));
    return false;
  }
}

std::vector<Meeting::MappedKeyPack> Meeting::mappedKeyPacks(
    const std::shared_ptr<Context>& ctx, const std::vector<BulletinBoardItem>& items,
    const std::vector<BulletinBoardItem>& on_board, const MeetingParticipant& me) {
  std::set<MeetingParticipant::MapKey> authors;
  for (const BulletinBoardItem& item : items) authors.insert(item.author.ToMapKey());
  std::erase_if(refused_verdicts_,
                [&](const auto& author) { return !authors.contains(author.first); });
  std::vector<MappedKeyPack> packs(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].author == me) continue;
    try {
      packs[i].pkp = &ownKeyPack(ctx, items[i], on_board);
    } catch (const TakeDown&) {
      // The leave ends the pass; nobody's pack is refused for it.
      throw;
    } catch (const HostReadFailed& e) {
      Log(ctx, nullptr, __func__, __LINE__,
          "can't rekey " + items[i].author.printf_short() + " yet: " + e.what(), LogLevel_Error);
      throw;
    } catch (const std::exception&) {
      packs[i].refusal = std::current_exception();
    }
  }
  return packs;
}

bool Meeting::refusedBefore(const MeetingParticipant& author, const ParticipantInfoUser& user) {
  {
    std::lock_guard<std::mutex> lock(refused_mappings_mu_);
    const auto it = refused_mappings_.find(author.ToMapKey());
    if (it == refused_mappings_.end() || it->second.user.get_pkp_hash() != user.get_pkp_hash()) {
      return false;
    }
  }
  if (lpl_->RefusedForGood(user)) return true;
  forgetRefusal(author.ToMapKey(), user.get_pkp_hash());
  return false;
}

void Meeting::forgetRefusal(const MeetingParticipant::MapKey& author, const std::string& pkp_hash) {
  // The list was asked without the lock: an entry written meanwhile, for
  // another pack, is not the one judged.
  std::lock_guard<std::mutex> lock(refused_mappings_mu_);
  const auto it = refused_mappings_.find(author);
  if (it != refused_mappings_.end() && it->second.user.get_pkp_hash() == pkp_hash) {
    refused_mappings_.erase(it);
  }
}

void Meeting::rememberIfRefusedForGood(const MeetingParticipant& author,
                                       const ParticipantInfoUser& user) {
  // Only the list's own verdict on a pack verified as the author's feeds
  // the set: no value a seat wrote refuses anybody here.
  if (!lpl_->RefusedForGood(user)) return;
  std::lock_guard<std::mutex> lock(refused_mappings_mu_);
  refused_mappings_.insert_or_assign(author.ToMapKey(), RefusedMapping{user, ++refusals_made_});
  if (refused_mappings_.size() <= kRefusalsKept) return;
  // A kicked user's every new attendance is refused with a pack of its own:
  // the one given back is the oldest of this user's others, so that no
  // user's attendances push out another's refusal. Only a user refused for
  // the first time gives back the oldest of all.
  const MeetingParticipant::MapKey added = author.ToMapKey();
  const auto older = [](const auto& a, const auto& b) {
    return a.second.refused_as < b.second.refused_as;
  };
  auto given_back = refused_mappings_.end();
  for (auto it = refused_mappings_.begin(); it != refused_mappings_.end(); ++it) {
    if (it->first == added || it->second.user.get_uid() != user.get_uid()) continue;
    if (given_back == refused_mappings_.end() || older(*it, *given_back)) given_back = it;
  }
  if (given_back == refused_mappings_.end()) {
    given_back = std::min_element(refused_mappings_.begin(), refused_mappings_.end(), older);
  }
  refused_mappings_.erase(given_back);
}

void Meeting::forgetRefusalsTheListLetGo() {
  // No board read gives a refusal back: a read may hold part of the board,
  // and an honest host lets the posts of those gone go while a seat may
  // still carry their mappings. The list is asked without the lock.
  std::vector<std::pair<MeetingParticipant::MapKey, RefusedMapping>> refused;
  {
    std::lock_guard<std::mutex> lock(refused_mappings_mu_);
    refused.assign(refused_mappings_.begin(), refused_mappings_.end());
  }
  for (const auto& [author, mapping] : refused) {
    if (!lpl_->RefusedForGood(mapping.user)) forgetRefusal(author, mapping.user.get_pkp_hash());
  }
}

void Meeting::dropRefusedBefore(std::vector<BulletinBoardItem>& items,
                                std::vector<MappedKeyPack>& packs) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ParticipantKeyPacks::PKP* const pkp = packs[i].pkp;
    if (pkp != nullptr &&
        refusedBefore(items[i].author, pkp->ToParticipantInfoUser(items[i].author.profile))) {
      continue;
    }
    if (kept != i) {
      items[kept] = std::move(items[i]);
      packs[kept] = std::move(packs[i]);
    }
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  packs.erase(packs.begin() + static_cast<std::ptrdiff_t>(kept), packs.end());
}

const ParticipantKeyPacks::PKP& Meeting::ownKeyPack(
    const std::shared_ptr<Context>& ctx, const BulletinBoardItem& latest,
    const std::vector<BulletinBoardItem>& on_board) {
  // Anybody can post in another's name: an item that maps no pack verified
  // as its author's refuses the author only when no other item in its name
  // maps one. Items naming one pack get one verdict, so a pass reads and
  // verifies each pack named in the author's name once, however many items
  // name it; waits are bounded apart, the meeting polling once for a mapped
  // pack it lacks. The newest mapping is judged at every pass (its pack may
  // be stored since), and its refusal stands; the others each once, and a
  // refused one not again while it stays on the board. So every pass reaches
  // the author's own, wherever a flood puts it, and costs what was posted
  // since the pass before.
  std::vector<std::pair<std::string, const BulletinBoardItem*>> mappings;
  std::set<std::string> on_board_verdicts;
  for (const BulletinBoardItem& item : on_board) {
    if (item.author != latest.author) continue;
    std::string verdict = verdictOf(item);
    if (on_board_verdicts.insert(verdict).second) mappings.emplace_back(std::move(verdict), &item);
  }
  const std::string newest = verdictOf(latest);
  const auto at_newest = std::find_if(mappings.begin(), mappings.end(),
                                      [&](const auto& mapping) { return mapping.first == newest; });
  if (at_newest != mappings.end()) std::rotate(mappings.begin(), at_newest, at_newest + 1);
  std::set<std::string>& refused = refused_verdicts_[latest.author.ToMapKey()];
  std::erase_if(refused, [&](const auto& verdict) { return !on_board_verdicts.contains(verdict); });
  std::exception_ptr refusal;
  for (const auto& [verdict, item] : mappings) {
    if (verdict != newest && refused.contains(verdict)) continue;
    try {
      const ParticipantKeyPacks::PKP& pkp = mappedKeyPack(ctx, *item);
      refused_verdicts_.erase(latest.author.ToMapKey());
      return pkp;
    } catch (const TakeDown&) {
      throw;
    } catch (const HostReadFailed&) {
      throw;
    } catch (const std::exception&) {
      if (!refusal) refusal = std::current_exception();
      refused.insert(verdict);
    }
  }
  // `latest` is on the board: its mapping at least was judged.
  std::rethrow_exception(refusal);
}

const ParticipantKeyPacks::PKP& Meeting::mappedKeyPack(const std::shared_ptr<Context>& ctx,
                                                       const BulletinBoardItem& item) {
  // An author maps one key pack: once one is verified as its own, an item
  // in its name naming another, or no mapping at all, is somebody else's
  // and neither refuses nor unkeys it.
  if (const ParticipantKeyPacks::PKP* mapped = pkps_->FindForMeetingParticipant(ctx, item.author)) {
    return *mapped;
  }
  const std::string participant = item.author.printf();
  if (item.category != kBulletinBoardCategoryParticipantKeyPack) {
    throw rekeyError("category mismatch on board fetch: (actual)" + item.category +
                         " != " + kBulletinBoardCategoryParticipantKeyPack + " (expected)",
                     90);
  }
  if (item.payload.empty()) {
    Log(ctx, nullptr, __func__, __LINE__, "ParticipantKeyPack empty for " + participant,
        LogLevel_Error);
    throw rekeyError("ParticipantKeyPack empty for " + participant, 91);
  }
  const auto mapping = protoParseFromString<client::ParticipantKeyPackMapping>(
      std::string(item.payload.begin(), item.payload.end()));
  return pkps_->IncomingPKPMapping(ctx, item.author, mapping);
}

bool Meeting::boxMKForParticipantLocked(const std::shared_ptr<Context>& ctx, const Lead& lead,
                                        const MeetingParticipant& recipient,
                                        const ParticipantKeyPacks::PKP& pkp,
                                        const SecretKeySeed& seed,
                                        const MeetingKeyChallenger::Challenges& challenges,
                                        bool use_at_once) {
  const MeetingParticipant me = getMe();
  if (recipient == me) return true;
  const std::string gen = std::to_string(seed.Generation());
  const std::string not_boxed =
      "generation " + gen + " is not boxed for " + recipient.printf_short();
  if (!leads(ctx, lead, not_boxed)) return false;
  // Made first, so that the device key is written out in hex once.
  const ParticipantInfoUser user = pkp.ToParticipantInfoUser(recipient.profile);
  try {
    lpl_->CheckDeviceKey(ctx, pkp.uid, pkp.hardware_id,
                         EdDSAPublicKeyHex(user.get_device_public_key_hex()));
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__,
        "error when checking device key for " + recipient.printf_short() +
            ". Will skip keying for them: " + e.what(),
        LogLevel_Error);
    throw;
  }
  const auto challenge = challenges.find(recipient.ToMapKey());

  client::MeetingSeed message;
  const jexobox::util::StringWiper wipe_seed{message.mutable_seed()};
  message.mutable_seed()->assign(reinterpret_cast<const char*>(seed.Seed().data()),
                                 seed.Seed().size());
  message.set_generation(seed.Generation());
  message.set_use_immediately(use_at_once);
  if (challenge != challenges.end() && !challenge->second.empty()) {
    message.set_challenge(containerToProtoBytes(challenge->second));
  }
  std::string serialised = protoSerializeToString(message);
  const jexobox::util::StringWiper wipe_serialised{&serialised};
  std::vector<std::uint8_t> plaintext(serialised.begin(), serialised.end());
  const jexobox::util::BytesWiper wipe_plaintext{&plaintext};
  BulletinBoardItem item(kNoSender, kBulletinBoardCategoryMeetingSeed,
                         sealMeetingSeed(ephemeral_key_, pkp.encryption_key,
                                         meetingSeedMetaHash(desc_, me, recipient), plaintext));
  // Queued under the lock a leader change takes: a box queued after the
  // change would be one of a lead gone, which its recipient refuses. The
  // list admits the recipient as the box is queued, never without it.
  const bool queued = lpl_->AddKeyedParticipant(ctx, user, [&] {
    return writeUnderLead(lead, [&] {
      departure_box_check_.Sealing(recipient.ToMapKey(), seed,
                                   static_cast<bool>(feature_flags_.ratchet));
      tellSeedStoresLocked([&](auto& seeds) { seeds.Boxed(seed); });
      GetManager()->PushTask(ctx,
                             std::make_unique<PostToUserTask>(app_, desc_, me, item, recipient));
    });
  });
  if (!queued) return leads(ctx, lead, not_boxed);
  rememberBox(lead, recipient, seed,
              challenge != challenges.end() ? challenge->second : MeetingKeyChallenger::Challenge{},
              use_at_once);
  return true;
}

}  // namespace jexobase
