#include "meeting/pkps.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/bulletin_board_filter.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/hex.h"
#include "core/internal_error.h"
#include "core/proto_bytes.h"
#include "core/proto_parse.h"
#include "core/protocol_constants.h"
#include "core/take_down.h"
#include "core/trace_logger.h"
#include "meeting/host_read_failed.h"
#include "runtime/get_from_board_task.h"
#include "runtime/global_context.h"
#include "runtime/i_jexo_app_adapter.h"
#include "runtime/meeting_values_missing.h"
#include "util/meeting_value_key.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase {

namespace {

constexpr auto kBoardFetchMismatch = static_cast<InternalErrorExtendedCode>(40);
constexpr auto kMappingEmpty = static_cast<InternalErrorExtendedCode>(41);
constexpr auto kSecondHash = static_cast<InternalErrorExtendedCode>(47);
constexpr auto kPackNotFound = static_cast<InternalErrorExtendedCode>(48);

ClientException packNotFound(const std::string& operation) {
  return ClientException(2, operation + ": ParticipantKeyPackMapping not found", kPackNotFound);
}

}  // namespace

ParticipantKeyPacks::ParticipantKeyPacks(GlobalContext* gctx, IJexoMeetingApp* app,
                                         const MeetingDesc& meeting, const MeetingParticipant& self)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "PKPS"),
      app_(app),
      meeting_(meeting),
      self_(self),
      verifier_(gctx, meeting) {}

ParticipantKeyPacks::~ParticipantKeyPacks() = default;

ParticipantKeyPacks::Hash ParticipantKeyPacks::MakeHash(
    const client::ParticipantKeyPackP2& key_pack) {
  client::ParticipantKeyPackP2 named;
  *named.mutable_device_key_announcement() = key_pack.device_key_announcement();
  *named.mutable_encryption_key_announcement() = key_pack.encryption_key_announcement();
  named.set_hardware_id(key_pack.hardware_id());
  named.set_meeting_user_id(key_pack.meeting_user_id());
  named.set_unique_id(key_pack.unique_id());
  return WoofDigest(named);
}

void ParticipantKeyPacks::IncomingPKPData(const std::shared_ptr<Context>& ctx,
                                          const client::ParticipantKeyPackP2& key_pack,
                                          PKPVerifyMode mode) {
  const Hash hash = MakeHash(key_pack);
  Log(ctx, nullptr, __func__, __LINE__, "pkp_hash=" + hexEncodeUnchecked(hash), LogLevel_Debug);
  Verified verified{verifier_.verifyParticipantKeyPack(ctx, key_pack, hash, nullptr, mode),
                    key_pack};
  std::lock_guard<std::mutex> lock(mutex_);
  storeLocked(std::move(verified), mode, true);
}

const PKP& ParticipantKeyPacks::IncomingPKPMapping(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& author,
    const client::ParticipantKeyPackMapping& mapping) {
  const MeetingParticipant::MapKey key = author.ToMapKey();
  const Hash hash = protoBytesToHash(mapping.key_pack_hash());
  Entry* cached = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = participants_.find(key);
    if (it != participants_.end()) {
      if (it->second != hash) {
        throw InternalError(1, "non-first IncomingPKPMapping with unmatched pkp hash", kSecondHash);
      }
      cached = findLocked(hash);
    }
  }
  if (cached != nullptr) return serve(ctx, *cached, PKPVerifyMode::kFull);

  Log(ctx, nullptr, __func__, __LINE__, "cache miss, fetching: " + hexEncodeUnchecked(hash),
      LogLevel_Debug);
  Verified verified = fetchAndVerify(ctx, hash, author, true);
  Entry* stored = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = &storeLocked(std::move(verified), PKPVerifyMode::kFull, true);
  }
  return serve(ctx, *stored, PKPVerifyMode::kFull);
}

std::vector<PKP> ParticipantKeyPacks::GetWithPKPHashes(const std::shared_ptr<Context>& ctx,
                                                       const std::vector<Hash>& hashes,
                                                       PKPVerifyMode mode) {
  const TraceLogger trace(ctx, "GetWithPKPHashes size: " + std::to_string(hashes.size()), this,
                          __func__, __LINE__);
  std::vector<Hash> missing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Hash& hash : hashes) {
      if (findLocked(hash) == nullptr &&
          std::find(missing.begin(), missing.end(), hash) == missing.end()) {
        missing.push_back(hash);
      }
    }
  }

  if (!missing.empty()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "GetWithPKPHashes still needs to fetch " + std::to_string(missing.size()) + " hash(es)",
        LogLevel_Debug);
    std::vector<client::ParticipantKeyPackP2> key_packs =
        getPKPs(ctx, missing, poll_for_meeting_value_timeout);
    std::vector<Verified> verified;
    verified.reserve(key_packs.size());
    for (std::size_t i = 0; i < key_packs.size(); ++i) {
      verified.push_back(
          Verified{verifier_.verifyParticipantKeyPack(ctx, key_packs[i], missing[i], nullptr, mode),
                   std::move(key_packs[i])});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Verified& one : verified) storeLocked(std::move(one), mode, false);
  }

  std::vector<Entry*> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Hash& hash : hashes) {
      Entry* entry = findLocked(hash);
      if (entry == nullptr) throw packNotFound(__func__);
      entries.push_back(entry);
    }
  }
  std::vector<PKP> records;
  records.reserve(entries.size());
  for (Entry* entry : entries) records.push_back(serve(ctx, *entry, mode));
  return records;
}

PKP ParticipantKeyPacks::GetWithPKPHash(const std::shared_ptr<Context>& ctx, const Hash& hash,
                                        PKPVerifyMode mode) {
  const TraceLogger trace(ctx, "GetWithPKPHash " + hexEncodeUnchecked(hash), this, __func__,
                          __LINE__);
  std::vector<PKP> records = GetWithPKPHashes(ctx, {hash}, mode);
  if (records.empty()) throw packNotFound(__func__);
  return records.front();
}

void ParticipantKeyPacks::RequireCached(const Hash& hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (findLocked(hash) == nullptr) throw packNotFound(__func__);
}

std::vector<PKP> ParticipantKeyPacks::IncomingPKPHashes(const std::shared_ptr<Context>& ctx,
                                                        const std::vector<Hash>& hashes,
                                                        PKPVerifyMode mode) {
  std::vector<PKP> records = GetWithPKPHashes(ctx, hashes, mode);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PKP& record : records) {
    const auto [it, inserted] = participants_.try_emplace(record.ToMapKey(), record.hash);
    if (!inserted && it->second != record.hash) {
      throw InternalError(1,
                          "IncomingPKPHashes mismatch: " + hexEncodeUnchecked(it->second) +
                              " != " + hexEncodeUnchecked(record.hash),
                          kSecondHash);
    }
  }
  return records;
}

void ParticipantKeyPacks::RequireMappable(const std::vector<PKP>& records) {
  std::map<MeetingParticipant::MapKey, Hash> named;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PKP& record : records) {
    const MeetingParticipant::MapKey key = record.ToMapKey();
    const auto mapped = participants_.find(key);
    const auto it =
        named.try_emplace(key, mapped == participants_.end() ? record.hash : mapped->second).first;
    if (it->second != record.hash) {
      throw InternalError(1,
                          "pkp hash mismatch: " + hexEncodeUnchecked(it->second) +
                              " != " + hexEncodeUnchecked(record.hash),
                          kSecondHash);
    }
  }
}

void ParticipantKeyPacks::MapParticipants(const std::vector<PKP>& records) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PKP& record : records) participants_.try_emplace(record.ToMapKey(), record.hash);
}

PKP ParticipantKeyPacks::IncomingPKPHash(const std::shared_ptr<Context>& ctx, const Hash& hash,
                                         PKPVerifyMode mode) {
  std::vector<PKP> records = IncomingPKPHashes(ctx, {hash}, mode);
  if (records.empty()) throw packNotFound(__func__);
  return records.front();
}

const PKP& ParticipantKeyPacks::GetForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                                         const MeetingParticipant& participant) {
  const TraceLogger trace(ctx, "GetForMeetingParticipant " + participant.printf(), this, __func__,
                          __LINE__);
  if (const PKP* cached = FindForMeetingParticipant(ctx, participant)) return *cached;

  const Hash hash = getPKPHashForMeetingParticipant(ctx, participant);
  Verified verified = fetchAndVerify(ctx, hash, participant, false);
  Entry* stored = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = &storeLocked(std::move(verified), PKPVerifyMode::kFull, true);
  }
  return serve(ctx, *stored, PKPVerifyMode::kFull);
}

const PKP& ParticipantKeyPacks::GetCachedForMeetingParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  if (const PKP* cached = FindForMeetingParticipant(ctx, participant)) return *cached;
  throw packNotFound(__func__);
}

const PKP* ParticipantKeyPacks::FindForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                                          const MeetingParticipant& participant) {
  Entry* cached = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = participants_.find(participant.ToMapKey());
    if (it != participants_.end()) cached = findLocked(it->second);
  }
  return cached == nullptr ? nullptr : &serve(ctx, *cached, PKPVerifyMode::kFull);
}

std::string ParticipantKeyPacks::getFromBoard(const std::shared_ptr<Context>& ctx,
                                              const std::string& category,
                                              const MeetingParticipant& participant) {
  const std::vector<BulletinBoardItem> items =
      GetFromBoardTask::RunSync(*GetManager(), *GetClock(), ctx, app_, meeting_, self_,
                                BulletinBoardFilter{&category, &participant});
  if (items.empty()) return {};
  const BulletinBoardItem& item = items.front();
  if (item.category != category) {
    throw ClientException(1, std::string(__func__) + ": category mismatch on board fetch",
                          kBoardFetchMismatch);
  }
  if (item.author != participant) {
    throw ClientException(1, std::string(__func__) + ": user mismatch on board fetch",
                          kBoardFetchMismatch);
  }
  return std::string(item.payload.begin(), item.payload.end());
}

ParticipantKeyPacks::Hash ParticipantKeyPacks::getPKPHashForMeetingParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  const std::string bytes =
      getFromBoard(ctx, kBulletinBoardCategoryParticipantKeyPack, participant);
  if (bytes.empty()) {
    Log(ctx, nullptr, __func__, __LINE__,
        "ParticipantKeyPackMapping from " + participant.printf() + " empty", LogLevel_Error);
    throw ClientException(2, std::string(__func__) + ": ParticipantKeyPackMapping empty",
                          kMappingEmpty);
  }
  return protoBytesToHash(
      protoParseFromString<client::ParticipantKeyPackMapping>(bytes).key_pack_hash());
}

client::ParticipantKeyPackP2 ParticipantKeyPacks::getPKP(const std::shared_ptr<Context>& ctx,
                                                         const Hash& hash,
                                                         std::chrono::nanoseconds timeout) {
  std::vector<client::ParticipantKeyPackP2> key_packs = getPKPs(ctx, {hash}, timeout);
  if (key_packs.empty()) throw packNotFound(__func__);
  return std::move(key_packs.front());
}

std::vector<client::ParticipantKeyPackP2> ParticipantKeyPacks::getPKPs(
    const std::shared_ptr<Context>& ctx, const std::vector<Hash>& hashes,
    std::chrono::nanoseconds timeout) {
  const TraceLogger trace(ctx, "getPKPs size: " + std::to_string(hashes.size()), this, __func__,
                          __LINE__);
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const Hash& hash : hashes) keys.push_back(pkpHashToMeetingValueKey(hash));

  std::vector<IJexoAppAdapter::Bytes> values;
  try {
    if (timeout == std::chrono::nanoseconds::zero()) {
      values = GetJa()->GetMeetingValues(ctx, app_, meeting_, self_, keys, *GetClock());
    } else {
      values =
          GetJa()->PollForMeetingValues(ctx, app_, meeting_, self_, keys, timeout, *GetClock());
    }
  } catch (const TakeDown&) {
    // The meeting's leave gave the read up: no failure of the host's.
    Log(ctx, nullptr, __func__, __LINE__, "the meeting is left: the read ends", LogLevel_Info);
    throw;
  } catch (const std::exception& e) {
    Log(ctx, nullptr, __func__, __LINE__, std::string("failed to get meeting values: ") + e.what(),
        LogLevel_Error);
    // Packs a poll never saw are absent; any other failure is the host's.
    if (dynamic_cast<const MeetingValuesMissing*>(&e) != nullptr) throw;
    throw HostReadFailed(std::string("the host failed to read key packs: ") + e.what());
  }
  if (timeout == std::chrono::nanoseconds::zero() &&
      std::any_of(values.begin(), values.end(), [](const auto& value) { return value.empty(); })) {
    Log(ctx, nullptr, __func__, __LINE__, "a key pack read once is not in the meeting values",
        LogLevel_Info);
    throw packNotFound(__func__);
  }
  Log(ctx, nullptr, __func__, __LINE__, "done polling for meeting values", LogLevel_Debug);

  std::vector<client::ParticipantKeyPackP2> key_packs;
  key_packs.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    try {
      key_packs.push_back(protoParseFromString<client::ParticipantKeyPackP2>(
          std::string(values[i].begin(), values[i].end())));
    } catch (const std::exception&) {
      Log(ctx, nullptr, __func__, __LINE__,
          "failed to parse PKP: hash: " + hexEncodeUnchecked(hashes[i]) +
              " len: " + std::to_string(values[i].size()),
          LogLevel_Error);
      throw;
    }
  }
  return key_packs;
}

ParticipantKeyPacks::Verified ParticipantKeyPacks::fetchAndVerify(
    const std::shared_ptr<Context>& ctx, const Hash& hash, const MeetingParticipant& check_mp,
    bool remember_missing) {
  // A mapped key pack is written before its mapping is posted: after one
  // poll in vain, no mapped pack is waited for again, whoever posts it, so
  // the meeting's worker waits once for bogus mappings. Each is still read
  // once, so a pack the store failed to give once, or that was stored again
  // later, is found at the author's next mapping or rekey pass.
  bool poll = true;
  if (remember_missing) {
    std::lock_guard<std::mutex> lock(mutex_);
    poll = !mapping_poll_failed_;
  }
  client::ParticipantKeyPackP2 key_pack;
  try {
    key_pack =
        getPKP(ctx, hash, poll ? poll_for_meeting_value_timeout : std::chrono::nanoseconds::zero());
  } catch (...) {
    if (remember_missing && poll) {
      std::lock_guard<std::mutex> lock(mutex_);
      mapping_poll_failed_ = true;
    }
    throw;
  }
  PKP pkp =
      verifier_.verifyParticipantKeyPack(ctx, key_pack, hash, &check_mp, PKPVerifyMode::kFull);
  return Verified{std::move(pkp), std::move(key_pack)};
}

ParticipantKeyPacks::Entry* ParticipantKeyPacks::findLocked(const Hash& hash) {
  const auto it = packs_.find(hash);
  return it == packs_.end() ? nullptr : &it->second;
}

ParticipantKeyPacks::Entry& ParticipantKeyPacks::storeLocked(Verified verified, PKPVerifyMode mode,
                                                             bool map_participant) {
  if (map_participant) participants_.try_emplace(verified.pkp.ToMapKey(), verified.pkp.hash);
  const Hash hash = verified.pkp.hash;
  return packs_
      .try_emplace(hash, Entry{std::move(verified.pkp), std::move(verified.key_pack), mode})
      .first->second;
}

const PKP& ParticipantKeyPacks::serve(const std::shared_ptr<Context>& ctx, Entry& entry,
                                      PKPVerifyMode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode == PKPVerifyMode::kSkipSignatures || entry.mode == PKPVerifyMode::kFull) {
      return entry.pkp;
    }
  }
  // The record and its key pack never change once stored; only the mode
  // does, under the mutex.
  Log(ctx, nullptr, __func__, __LINE__,
      "checking the signatures of a pack stored without them: " +
          hexEncodeUnchecked(entry.pkp.hash),
      LogLevel_Debug);
  verifier_.verifyParticipantKeyPack(ctx, entry.key_pack, entry.pkp.hash, nullptr,
                                     PKPVerifyMode::kFull);
  std::lock_guard<std::mutex> lock(mutex_);
  entry.mode = PKPVerifyMode::kFull;
  return entry.pkp;
}

}  // namespace jexobase
