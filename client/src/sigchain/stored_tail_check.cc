#include "sigchain/stored_tail_check.h"

#include <mutex>
#include <optional>
#include <string>

#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/unreadable_tail.h"
#include "sigchain/user_loader_error_codes.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {
namespace {

std::mutex& tailsMutex() {
  static std::mutex mutex;
  return mutex;
}

// What this device knows of a chain's floor: a tail, none, or unknown.
struct Floor {
  enum class Kind { kNone, kTail, kUnknown };
  Kind kind = Kind::kNone;
  raradiver::v1::LinkHash hash;
  // Why it is unknown.
  std::string reason;

  static Floor Tail(const raradiver::v1::LinkHash& hash) { return {Kind::kTail, hash, ""}; }
  static Floor Unknown(const std::string& reason) { return {Kind::kUnknown, {}, reason}; }
};

// What the tail record says: a tail, none, a record that holds no tail, or
// nothing known, for the database failed to read.
struct TailRecord {
  enum class Kind { kNone, kTail, kDamaged, kUnread };
  Kind kind = Kind::kNone;
  raradiver::v1::LinkHash hash;
  std::string reason;

  Floor AsFloor() const {
    switch (kind) {
      case Kind::kNone:
        return {};
      case Kind::kTail:
        return Floor::Tail(hash);
      case Kind::kDamaged:
      case Kind::kUnread:
        break;
    }
    return Floor::Unknown(reason);
  }
};

std::string describeCaught(const char* func) {
  return ExceptionToErrorDesc(func, std::current_exception()).printf();
}

TailRecord readTailRecord(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          ChainType type, const std::string& iden) {
  TailRecord record;
  try {
    if (storage.FetchTail(ctx, type, iden, &record.hash)) record.kind = TailRecord::Kind::kTail;
  } catch (const UnreadableTail&) {
    record.kind = TailRecord::Kind::kDamaged;
    record.reason = describeCaught("FetchTail");
  } catch (...) {
    record.kind = TailRecord::Kind::kUnread;
    record.reason = describeCaught("FetchTail");
  }
  return record;
}

// The user's verified record when it holds a chain of that user; nothing
// when there is none (or it is of another user, or of no link). Throws what
// the database throws.
std::optional<user_sigchain::State> verifiedRecord(const std::shared_ptr<Context>& ctx,
                                                   const SigchainStorage& storage,
                                                   const std::string& uid) {
  raradiver::v1::UserID id;
  id.set_uid(uid);
  user_sigchain::State record(id, false);
  if (!storage.FetchUser(ctx, UserID(uid), &record)) return std::nullopt;
  if (record.GetChainIden() != uid || record.TailLinkHash().hash().empty()) return std::nullopt;
  return record;
}

// The user chain's floor from its two witnesses. Callers hold tailsMutex().
Floor userFloorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                      const std::string& uid, const TailRecord& row) {
  std::optional<user_sigchain::State> record;
  try {
    record = verifiedRecord(ctx, storage, uid);
  } catch (...) {
    if (row.kind == TailRecord::Kind::kTail) return row.AsFloor();
    return Floor::Unknown("the verified record cannot be read: " + describeCaught("FetchUser"));
  }
  if (!record) {
    if (row.kind == TailRecord::Kind::kDamaged) {
      return Floor::Unknown(row.reason + "; no verified record to rebuild it from");
    }
    return row.AsFloor();
  }
  const raradiver::v1::LinkHash& verified = record->TailLinkHash();
  // A tail the record holds is at or below it; one it does not hold was
  // never stored by this device for this chain.
  const bool row_agrees = row.kind == TailRecord::Kind::kNone ||
                          (row.kind == TailRecord::Kind::kTail && record->IsAncestor(row.hash));
  if (!row_agrees) storage.ReplaceTail(ctx, ChainType::USER, uid, verified);
  return Floor::Tail(verified);
}

// Callers hold tailsMutex().
Floor lookUpFloorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                        ChainType type, const std::string& iden) {
  const TailRecord row = readTailRecord(ctx, storage, type, iden);
  // A record that did not read is not known to disagree with anything.
  if (row.kind == TailRecord::Kind::kUnread || type != ChainType::USER) return row.AsFloor();
  return userFloorLocked(ctx, storage, iden, row);
}

// The refusal of a chain in hand (none, or one without the floor's link)
// below what the device verified.
[[noreturn]] void refuseBelow(const Floor& floor, ChainType type) {
  if (floor.kind == Floor::Kind::kUnknown) {
    throw ClientException(1,
                          "check_and_store_tail: Stored tail unknown for chain: " +
                              to_string(type) + ": " + floor.reason,
                          kUserLoaderRefusal);
  }
  throw ClientException(
      1,
      "check_and_store_tail: Stored tail: " + hexEncodeUnchecked(floor.hash.hash()) +
          " not found on current chain: " + to_string(type),
      kUserLoaderRefusal);
}

// Callers hold tailsMutex().
void checkLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                 const sigchain_utils::IChainState& state) {
  const Floor floor = lookUpFloorLocked(ctx, storage, state.GetChainType(), state.GetChainIden());
  if (floor.kind == Floor::Kind::kUnknown ||
      (floor.kind == Floor::Kind::kTail && !state.IsAncestor(floor.hash))) {
    refuseBelow(floor, state.GetChainType());
  }
}

void storeTailLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                     const sigchain_utils::IChainState& state) {
  const raradiver::v1::LinkHash& tail = state.TailLinkHash();
  if (!tail.hash().empty()) {
    storage.StoreTail(ctx, state.GetChainType(), state.GetChainIden(), tail);
  }
}

}  // namespace

void check_stored_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       const sigchain_utils::IChainState& state) {
  if (state.GetChainIden().empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  checkLocked(ctx, storage, state);
}

void check_and_store_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const sigchain_utils::IChainState& state) {
  if (state.GetChainIden().empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  checkLocked(ctx, storage, state);
  storeTailLocked(ctx, storage, state);
}

void commit_verified_user(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const UserID& uid, const user_sigchain::State& state) {
  const bool has_iden = !state.GetChainIden().empty();
  const std::lock_guard<std::mutex> lock(tailsMutex());
  if (has_iden) checkLocked(ctx, storage, state);
  storage.StoreUser(ctx, uid, state);
  if (has_iden) storeTailLocked(ctx, storage, state);
}

void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, const UserID& uid) {
  if (uid.empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  const Floor floor = lookUpFloorLocked(ctx, storage, ChainType::USER, uid);
  if (floor.kind != Floor::Kind::kNone) refuseBelow(floor, ChainType::USER);
}

}  // namespace jexobase
