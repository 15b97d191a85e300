#include "sigchain/stored_tail_check.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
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
  // Whether it rests on the tail record's bytes alone, which may still name
  // the link they were, damaged.
  bool on_record_bytes = false;

  static Floor Tail(const raradiver::v1::LinkHash& hash) { return {Kind::kTail, hash, "", false}; }
  static Floor Unknown(const std::string& reason) { return {Kind::kUnknown, {}, reason, false}; }
  Floor OnRecordBytes() && {
    on_record_bytes = true;
    return std::move(*this);
  }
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

// The chain a floor is held against, from the verified record of `owner`:
// the record itself for the owner's user chain, else the side chain of that
// kind the record attaches, when it has that identifier. Nothing when there
// is none. Throws what the database throws.
std::unique_ptr<sigchain_utils::IChainState> witnessOf(const std::shared_ptr<Context>& ctx,
                                                       const SigchainStorage& storage,
                                                       ChainType type, const std::string& iden,
                                                       const UserID& owner) {
  if (owner.empty()) return nullptr;
  raradiver::v1::UserID id;
  id.set_uid(owner);
  user_sigchain::State record(id, false);
  if (!storage.FetchUser(ctx, owner, &record) || record.GetChainIden() != owner) return nullptr;
  const client::OtherChains& sides = record.GetState().other_chains();
  std::unique_ptr<sigchain_utils::IChainState> witness;
  switch (type) {
    case ChainType::USER:
      witness = std::make_unique<user_sigchain::State>(std::move(record));
      break;
    case ChainType::ACCOUNT:
      witness = std::make_unique<account_sigchain::State>(sides.account_chain());
      break;
    case ChainType::ADN:
      witness = std::make_unique<adn_sigchain::State>(sides.adn_chain());
      break;
    case ChainType::EMAIL:
      witness = std::make_unique<email_sigchain::State>(sides.email_chain());
      break;
    default:
      return nullptr;
  }
  if (witness->GetChainIden() != iden || witness->TailLinkHash().hash().empty()) return nullptr;
  return witness;
}

// The user's record is stored before its chain's tail, so it is never
// behind it (files of earlier releases aside). A side chain is attached to
// each user's record that verified it, and its tail stored before that
// record: the one record at hand may lag behind the tail.
bool witnessMayLag(ChainType type) { return type != ChainType::USER; }

// A chain's floor from its two witnesses: the tail record and the verified
// chain `owner`'s record holds. Neither ever lowers what the other proves
// was verified. Callers hold tailsMutex().
Floor floorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                  ChainType type, const std::string& iden, const UserID& owner,
                  const TailRecord& row) {
  std::unique_ptr<sigchain_utils::IChainState> witness;
  try {
    witness = witnessOf(ctx, storage, type, iden, owner);
  } catch (...) {
    if (row.kind == TailRecord::Kind::kTail) return row.AsFloor();
    return Floor::Unknown("the verified record cannot be read: " + describeCaught("FetchUser"));
  }
  if (!witness) {
    if (row.kind == TailRecord::Kind::kDamaged) {
      return Floor::Unknown(row.reason + "; no verified record to rebuild it from").OnRecordBytes();
    }
    return row.AsFloor().OnRecordBytes();
  }
  const raradiver::v1::LinkHash& verified = witness->TailLinkHash();
  // A tail the witness holds is at or below it.
  if (row.kind == TailRecord::Kind::kNone ||
      (row.kind == TailRecord::Kind::kTail && witness->IsAncestor(row.hash))) {
    return Floor::Tail(verified);
  }
  // Bytes that still name the witness's tail, or that name no tail while
  // the witness cannot be behind, were the witness's tail.
  if (storage.TailRecordNames(ctx, type, iden, {verified}) ||
      (row.kind == TailRecord::Kind::kDamaged && !witnessMayLag(type))) {
    storage.ReplaceTail(ctx, type, iden, verified);
    return Floor::Tail(verified);
  }
  // A tail the witness does not hold may be past it: it stays the floor.
  if (row.kind == TailRecord::Kind::kTail) return row.AsFloor().OnRecordBytes();
  return Floor::Unknown(row.reason + "; it does not name the tail of the verified record, " +
                        "which may be behind it")
      .OnRecordBytes();
}

// Callers hold tailsMutex().
Floor lookUpFloorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                        ChainType type, const std::string& iden, const UserID& owner) {
  const TailRecord row = readTailRecord(ctx, storage, type, iden);
  // A record that did not read is not known to disagree with anything.
  if (row.kind == TailRecord::Kind::kUnread) return row.AsFloor();
  return floorLocked(ctx, storage, type, iden, owner, row);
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

// Every link hash of the chain in hand, from its root.
std::vector<raradiver::v1::LinkHash> linksOf(const sigchain_utils::IChainState& state) {
  std::vector<raradiver::v1::LinkHash> links;
  links.reserve(state.GetSeqno());
  for (uint64_t seqno = 1; seqno <= state.GetSeqno(); ++seqno) {
    links.push_back(state.LinkHashForSeqno(seqno));
  }
  return links;
}

// How the chain in hand stands to its floor.
enum class Held {
  kAtOrPast,
  // At or past the link the tail record's damaged bytes still name, which
  // is the floor: the record is to be rebuilt.
  kAtOrPastTheNamedLink,
};

// Refuses a chain in hand below its floor. Callers hold tailsMutex().
Held checkLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                 const sigchain_utils::IChainState& state, const UserID& owner) {
  const Floor floor =
      lookUpFloorLocked(ctx, storage, state.GetChainType(), state.GetChainIden(), owner);
  if (floor.kind == Floor::Kind::kNone ||
      (floor.kind == Floor::Kind::kTail && state.IsAncestor(floor.hash))) {
    return Held::kAtOrPast;
  }
  if (floor.on_record_bytes &&
      storage.TailRecordNames(ctx, state.GetChainType(), state.GetChainIden(), linksOf(state))) {
    return Held::kAtOrPastTheNamedLink;
  }
  refuseBelow(floor, state.GetChainType());
}

void storeTailLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                     const sigchain_utils::IChainState& state, Held held) {
  const raradiver::v1::LinkHash& tail = state.TailLinkHash();
  if (tail.hash().empty()) return;
  if (held == Held::kAtOrPastTheNamedLink) {
    storage.ReplaceTail(ctx, state.GetChainType(), state.GetChainIden(), tail);
  } else {
    storage.StoreTail(ctx, state.GetChainType(), state.GetChainIden(), tail);
  }
}

}  // namespace

void check_stored_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       const sigchain_utils::IChainState& state, const UserID& owner) {
  if (state.GetChainIden().empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  checkLocked(ctx, storage, state, owner);
}

void check_and_store_tail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const sigchain_utils::IChainState& state, const UserID& owner) {
  if (state.GetChainIden().empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  storeTailLocked(ctx, storage, state, checkLocked(ctx, storage, state, owner));
}

void commit_verified_user(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                          const UserID& uid, const user_sigchain::State& state) {
  const bool has_iden = !state.GetChainIden().empty();
  const std::lock_guard<std::mutex> lock(tailsMutex());
  const Held held = has_iden ? checkLocked(ctx, storage, state, uid) : Held::kAtOrPast;
  storage.StoreUser(ctx, uid, state);
  if (has_iden) storeTailLocked(ctx, storage, state, held);
}

void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, const UserID& uid) {
  if (uid.empty()) return;
  const std::lock_guard<std::mutex> lock(tailsMutex());
  const Floor floor = lookUpFloorLocked(ctx, storage, ChainType::USER, uid, uid);
  if (floor.kind != Floor::Kind::kNone) refuseBelow(floor, ChainType::USER);
}

}  // namespace jexobase
