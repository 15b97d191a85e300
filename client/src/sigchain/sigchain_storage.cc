#include "sigchain/sigchain_storage.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <gsl/narrow>
#include <gsl/util>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/proto_parse.h"
#include "core/proto_serialize.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/localstorage/kv_store_key_prefixes.h"
#include "sigchain/stored_record_index.h"
#include "sigchain/stored_user_chain_state.h"
#include "sigchain/unreadable_tail.h"
#include "sigchain/user_loader_error_codes.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {
namespace {

constexpr uint8_t kUserSchemaVersion = kUserChainStateSchemaByte;
constexpr uint8_t kTailSchemaVersion = 1;
constexpr uint8_t kGroupSchemaVersion = 1;
constexpr auto kEmptyIden = static_cast<InternalErrorExtendedCode>(152);

const std::string kUnreadableSuffix = ".unreadable";

// A user record is read, checked and replaced in several statements; a fetch
// that moves an unreadable record aside must not delete a good record that a
// store wrote in between. The records are the database file's: every
// storage over that file shares it, and those over other files never wait
// for it.
struct UserRecordsLock : OrderedMutex {
  UserRecordsLock() : OrderedMutex(LockRank::kUserRecords) {}
};

OrderedLock lockUserRecords(const db::Conn& conn) {
  return OrderedLock(conn.PerFile<UserRecordsLock>());
}

// User records carry per-user-key seeds and escrowed device keys.
void wipe(std::vector<uint8_t>& bytes) { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }
void wipe(std::string& bytes) { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }

std::string tailStorageKey(const ChainType& type, const std::string& iden) {
  return SigchainTailKeyPrefix + "-" +
         std::to_string(gsl::narrow<int32_t>(static_cast<int64_t>(type))) + "-" + iden;
}

void refuseEmptyIden(const std::string& op, const std::string& iden) {
  if (iden.empty()) {
    throw ClientException(1, op + ": trying to " + op + " with empty iden", kEmptyIden);
  }
}

std::vector<uint8_t> withSchemaByte(uint8_t schema, const std::string& payload) {
  std::vector<uint8_t> value;
  value.reserve(1 + payload.size());
  value.push_back(schema);
  value.insert(value.end(), payload.begin(), payload.end());
  return value;
}

// Whether a stored user record holds a state this build can read. An empty
// record holds nothing worth keeping and counts as readable.
bool isReadableUserRecord(const std::vector<uint8_t>& value) {
  if (value.empty()) return true;
  try {
    return ParseStoredUserChainState(
               std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// Where the `copy`th value of `key` set aside lies.
std::string keptAsideKey(const std::string& key, int copy) {
  std::string side_key = key;
  if (copy > 1) side_key.append(".").append(std::to_string(copy));
  return side_key.append(kUnreadableSuffix);
}

// Which copy of `key` set aside `side_key` is, when it is one.
std::optional<int> keptAsideCopy(const std::string& key, const std::string& side_key) {
  if (side_key == keptAsideKey(key, 1)) return 1;
  const std::string head = key + ".";
  if (side_key.size() <= head.size() + kUnreadableSuffix.size() ||
      side_key.compare(0, head.size(), head) != 0 ||
      side_key.compare(side_key.size() - kUnreadableSuffix.size(), std::string::npos,
                       kUnreadableSuffix) != 0) {
    return std::nullopt;
  }
  const std::string digits =
      side_key.substr(head.size(), side_key.size() - head.size() - kUnreadableSuffix.size());
  if (digits.size() > 9 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(digits);
}

// The key a copy set aside under `side_key` was kept for, when it is one.
std::optional<std::string> keptAsideFrom(const std::string& side_key) {
  if (side_key.size() < kUnreadableSuffix.size() ||
      side_key.compare(side_key.size() - kUnreadableSuffix.size(), std::string::npos,
                       kUnreadableSuffix) != 0) {
    return std::nullopt;
  }
  std::string key = side_key.substr(0, side_key.size() - kUnreadableSuffix.size());
  // A later copy: key + ".<n>".
  const size_t dot = key.rfind('.');
  if (dot != std::string::npos && dot + 1 < key.size() &&
      std::all_of(key.begin() + gsl::narrow<std::ptrdiff_t>(dot) + 1, key.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    key.resize(dot);
  }
  return key;
}

// The chain a tail record's key names, unless it is not one StoreTail writes.
std::optional<std::pair<ChainType, std::string>> chainOfTailKey(const std::string& key) {
  const std::string head = SigchainTailKeyPrefix + "-";
  if (key.compare(0, head.size(), head) != 0) return std::nullopt;
  const char* begin = key.data() + head.size();
  const char* end = key.data() + key.size();
  int64_t type = 0;
  const auto [next, error] = std::from_chars(begin, end, type);
  if (error != std::errc() || next == end || *next != '-' || next + 1 == end) return std::nullopt;
  return std::make_pair(static_cast<ChainType>(type), std::string(next + 1, end));
}

}  // namespace

SigchainStorage::SigchainStorage(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "SigchainStorage"),
      permanent_(gctx),
      cache_(gctx) {}

SigchainStorage::~SigchainStorage() = default;

bool SigchainStorage::stripVersion(const std::shared_ptr<Context>& ctx,
                                   const std::string& description, uint8_t expected,
                                   std::vector<uint8_t>* value) const {
  if (value->empty()) {
    Log(ctx, nullptr, "stripVersion", __LINE__,
        description + " has an empty cached value, cannot check version", LogLevel_Debug);
    return false;
  }
  const uint8_t found = value->front();
  if (found == expected) {
    value->erase(value->begin());
    return true;
  }
  Log(ctx, nullptr, "stripVersion", __LINE__,
      description + " has a cached value, but it's from a different version (found " +
          std::to_string(found) + " != " + std::to_string(expected) + " expected)",
      LogLevel_Debug);
  return false;
}

void SigchainStorage::logCaught(const std::shared_ptr<Context>& ctx, const std::string& func,
                                int line, const std::string& text) const {
  Log(ctx, nullptr, func, line,
      text + ExceptionToErrorDesc(func, std::current_exception()).printf(), LogLevel_Error);
}

void SigchainStorage::keepAside(const std::shared_ptr<Context>& ctx,
                                const localstorage::SQLiteKVStore& table, const std::string& key,
                                const std::vector<uint8_t>& value) const {
  // Two reads of the key's own range, however many copies it has: whether
  // one holds these bytes already, and which number the next one takes.
  const auto copies = [&](const std::vector<std::string>& keys) {
    std::vector<int> numbers;
    for (const std::string& side_key : keys) {
      if (const std::optional<int> copy = keptAsideCopy(key, side_key)) numbers.push_back(*copy);
    }
    return numbers;
  };
  if (!copies(table.KeysWithPrefixHolding(ctx, key, value)).empty()) return;
  const std::vector<int> kept = copies(table.KeysWithPrefix(ctx, key));
  const int last = kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end());
  const std::string side_key = keptAsideKey(key, last + 1);
  table.Set(ctx, side_key, value);
  Log(ctx, nullptr, "keepAside", __LINE__,
      "kept the value of " + key + " that is not used as " + side_key, LogLevel_Warning);
}

void SigchainStorage::moveAside(const std::shared_ptr<Context>& ctx, const std::string& key,
                                const std::vector<uint8_t>& value) const {
  keepAside(ctx, cache_, key, value);
  cache_.Delete(ctx, key);
}

SigchainStorage::WriteBatch::WriteBatch(const SigchainStorage& storage,
                                        db::WriteBatch::Waiting waiting)
    : records_(lockUserRecords(*storage.GetDBConn())),
      writes_(storage.GetDBConn(), storage.GCtx(), waiting) {}

void SigchainStorage::StoreUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                const user_sigchain::State& state, Replacing replacing) const {
  std::string record = SerializeStoredUserChainState(state.GetState());
  std::vector<uint8_t> value(record.begin(), record.end());
  std::vector<uint8_t> stored;
  const auto wiped = gsl::finally([&] {
    wipe(record);
    wipe(value);
    wipe(stored);
  });
  const std::string key = StoredUserChainStateKey(uid);
  const OrderedLock records = lockUserRecords(*GetDBConn());
  if (replacing == Replacing::kUnread && cache_.Get(ctx, key, &stored) &&
      !isReadableUserRecord(stored)) {
    moveAside(ctx, key, stored);
  }
  cache_.Set(ctx, key, value);
}

bool SigchainStorage::FetchUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                user_sigchain::State* out) const {
  const std::string key = StoredUserChainStateKey(uid);
  std::vector<uint8_t> value;
  const auto wiped = gsl::finally([&] { wipe(value); });
  const OrderedLock records = lockUserRecords(*GetDBConn());
  if (!cache_.Get(ctx, key, &value)) return false;
  if (!stripVersion(ctx, "user: " + uid, kUserSchemaVersion, &value)) return false;
  try {
    // Parsed straight from the record's bytes: no copy of them to wipe.
    *out = user_sigchain::State(
        std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    return true;
  } catch (...) {
    logCaught(ctx, "FetchUser", __LINE__,
              "corrupted value in user cache for ID: " + uid + ", got error: ");
  }
  // Moved aside exactly as it was stored, schema byte included.
  value.insert(value.begin(), kUserSchemaVersion);
  try {
    moveAside(ctx, key, value);
  } catch (...) {
    logCaught(ctx, "FetchUser", __LINE__, "failed to move value aside: ");
  }
  return false;
}

void SigchainStorage::visitStoredRecord(
    const std::shared_ptr<Context>& ctx, const std::string& key,
    const std::function<void(const UserID&, const user_sigchain::State&)>& each,
    const std::function<void(const UserID&)>& unreadable) const {
  const auto toldUnreadable = [&](const std::string& user) {
    if (unreadable) unreadable(UserID(user));
  };
  const std::string user = key.substr(UserSigchainKeyPrefix.size());
  if (const std::optional<std::string> owner = keptAsideFrom(user)) {
    toldUnreadable(*owner);
    return;
  }
  std::vector<uint8_t> value;
  const auto wiped = gsl::finally([&] { wipe(value); });
  std::optional<user_sigchain::State> state;
  {
    const OrderedLock records = lockUserRecords(*GetDBConn());
    if (!cache_.Get(ctx, key, &value) || value.empty()) return;
    try {
      state = ParseStoredUserChainState(
          std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    } catch (const std::exception&) {
      // Another reading moves it aside and says why.
    }
  }
  if (state) {
    each(UserID(user), *state);
  } else {
    toldUnreadable(user);
  }
}

void SigchainStorage::ForEachStoredUser(
    const std::shared_ptr<Context>& ctx,
    const std::function<void(const UserID&, const user_sigchain::State&)>& each,
    const std::function<void(const UserID&)>& unreadable) const {
  for (const std::string& key : cache_.KeysWithPrefix(ctx, UserSigchainKeyPrefix)) {
    visitStoredRecord(ctx, key, each, unreadable);
  }
}

void SigchainStorage::ForEachStoredUserAttaching(
    const std::shared_ptr<Context>& ctx, const ChainType& type, const std::string& iden,
    const std::function<void(const UserID&, const user_sigchain::State&)>& each,
    const std::function<void(const UserID&)>& unreadable) const {
  const StoredRecordIndex::Records records{
      localstorage::KVStoreCache, UserSigchainKeyPrefix,
      [&] { return cache_.KeysWithPrefix(ctx, UserSigchainKeyPrefix); },
      [&](const std::string& key) {
        std::optional<StoredRecordIndex::Entry> entry;
        visitStoredRecord(
            ctx, key,
            [&entry](const UserID& uid, const user_sigchain::State& record) {
              entry = StoredRecordIndex::Entry::Of(record);
              entry->suspect = record.GetChainIden() != uid;
            },
            [&entry](const UserID&) { entry.emplace().suspect = true; });
        return entry;
      }};
  const std::shared_ptr<db::Conn> conn = GetDBConn();
  std::vector<std::string> keys;
  {
    // The index runs statements and reads records under its own lock, which
    // comes after both (core/ordered_mutex.h).
    const OrderedLock held = lockUserRecords(*conn);
    const std::unique_lock<OrderedMutex> owned = conn->Own();
    keys = conn->Annex<StoredRecordIndex>()->KeysToRead(*conn, records, {type, iden});
  }
  for (const std::string& key : keys) visitStoredRecord(ctx, key, each, unreadable);
}

void SigchainStorage::StoreTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                                const std::string& iden,
                                const raradiver::v1::LinkHash& hash) const {
  refuseEmptyIden("StoreTail", iden);
  const std::vector<uint8_t> value =
      withSchemaByte(kTailSchemaVersion, protoSerializeToString(hash));
  permanent_.Set(ctx, tailStorageKey(type, iden), value);
}

bool SigchainStorage::FetchTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                                const std::string& iden, raradiver::v1::LinkHash* out) const {
  refuseEmptyIden("FetchTail", iden);
  const std::string key = tailStorageKey(type, iden);
  std::vector<uint8_t> value;
  if (!permanent_.Get(ctx, key, &value)) return false;
  const std::string description = "tail for chain: " + to_string(type) + " iden: " + iden;
  if (!stripVersion(ctx, description, kTailSchemaVersion, &value)) {
    throw UnreadableTail("FetchTail: unreadable " + description);
  }
  raradiver::v1::LinkHash parsed;
  try {
    parsed = protoParseFromString<raradiver::v1::LinkHash>(std::string(value.begin(), value.end()));
  } catch (...) {
    logCaught(ctx, "FetchTail", __LINE__,
              "corrupted value in tail cache for chain: " + to_string(type) + ", iden: " + iden +
                  ", got error: ");
    throw UnreadableTail("FetchTail: unreadable " + description);
  }
  // A record cut to its schema byte parses as a hash of nothing, which no
  // chain holds.
  if (parsed.hash().empty()) throw UnreadableTail("FetchTail: unreadable " + description);
  *out = std::move(parsed);
  return true;
}

void SigchainStorage::ReplaceTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                                  const std::string& iden,
                                  const raradiver::v1::LinkHash& hash) const {
  refuseEmptyIden("ReplaceTail", iden);
  const std::string key = tailStorageKey(type, iden);
  std::vector<uint8_t> old;
  if (permanent_.Get(ctx, key, &old)) keepAside(ctx, permanent_, key, old);
  StoreTail(ctx, type, iden, hash);
}

bool SigchainStorage::RepairTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                                 const std::string& iden,
                                 const raradiver::v1::LinkHash& hash) const {
  try {
    GetDBConn()->WithoutWaiting([&] { ReplaceTail(ctx, type, iden, hash); });
  } catch (const db::Error& e) {
    if (!e.IsBusy()) throw;
    Log(ctx, nullptr, "RepairTail", __LINE__,
        "left the tail record of " + tailStorageKey(type, iden) +
            " for a later load: the file is busy: " + e.what(),
        LogLevel_Warning);
    return false;
  }
  return true;
}

namespace {

bool bytesName(const std::vector<uint8_t>& value, const raradiver::v1::LinkHash& hash) {
  const std::vector<uint8_t> named =
      withSchemaByte(kTailSchemaVersion, protoSerializeToString(hash));
  if (value.size() < named.size()) {
    const size_t least = named.size() - hash.hash().size() / 2;
    return value.size() >= least && std::equal(value.begin(), value.end(), named.begin());
  }
  if (value.size() != named.size()) return false;
  size_t flipped = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    flipped += std::bitset<8>(value[i] ^ named[i]).count();
  }
  return flipped <= SigchainStorage::kMaxFlippedTailBits;
}

}  // namespace

std::optional<raradiver::v1::LinkHash> SigchainStorage::TailRecordNames(
    const std::shared_ptr<Context>& ctx, const ChainType& type, const std::string& iden,
    const std::vector<raradiver::v1::LinkHash>& hashes) const {
  refuseEmptyIden("TailRecordNames", iden);
  std::vector<uint8_t> value;
  if (!permanent_.Get(ctx, tailStorageKey(type, iden), &value)) return std::nullopt;
  for (const raradiver::v1::LinkHash& hash : hashes) {
    if (bytesName(value, hash)) return hash;
  }
  return std::nullopt;
}

bool SigchainStorage::TailRecordMayNameALink(const std::shared_ptr<Context>& ctx,
                                             const ChainType& type, const std::string& iden,
                                             size_t hash_size) const {
  refuseEmptyIden("TailRecordMayNameALink", iden);
  std::vector<uint8_t> value;
  if (!permanent_.Get(ctx, tailStorageKey(type, iden), &value)) return false;
  // The one hash these bytes come nearest to naming: the bytes where the
  // record of a hash of that length holds it, cut or padded to its length.
  raradiver::v1::LinkHash candidate;
  candidate.set_hash(std::string(hash_size, '\0'));
  const size_t header =
      withSchemaByte(kTailSchemaVersion, protoSerializeToString(candidate)).size() - hash_size;
  if (value.size() <= header) return false;
  std::string nearest(value.begin() + header,
                      value.begin() + std::min(value.size(), header + hash_size));
  nearest.resize(hash_size, '\0');
  candidate.set_hash(nearest);
  return bytesName(value, candidate);
}

std::vector<std::pair<ChainType, std::string>> SigchainStorage::ChainsWithTheSameTailRecord(
    const std::shared_ptr<Context>& ctx, const ChainType& type, const std::string& iden) const {
  refuseEmptyIden("ChainsWithTheSameTailRecord", iden);
  const std::string key = tailStorageKey(type, iden);
  std::vector<std::pair<ChainType, std::string>> chains;
  std::vector<uint8_t> value;
  if (!permanent_.Get(ctx, key, &value)) return chains;
  for (const std::string& other :
       permanent_.KeysWithPrefixHolding(ctx, SigchainTailKeyPrefix, value)) {
    if (other == key || keptAsideFrom(other)) continue;
    if (auto chain = chainOfTailKey(other)) chains.push_back(std::move(*chain));
  }
  return chains;
}

void SigchainStorage::StoreGroupForEmail(const std::shared_ptr<Context>& ctx,
                                         const std::string& email, const GroupID& group) const {
  cache_.Set(ctx, GroupForEmailKeyPrefix + email, withSchemaByte(kGroupSchemaVersion, group));
}

bool SigchainStorage::FetchGroupForEmail(const std::shared_ptr<Context>& ctx,
                                         const std::string& email, GroupID* out) const {
  std::vector<uint8_t> value;
  if (!cache_.Get(ctx, GroupForEmailKeyPrefix + email, &value)) return false;
  if (!stripVersion(ctx, "group email: " + email, kGroupSchemaVersion, &value)) return false;
  *out = GroupID(std::string(value.begin(), value.end()));
  return true;
}

}  // namespace jexobase
