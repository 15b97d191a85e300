#include "sigchain/stored_tail_check.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/chain_type.h"
#include "core/client_exception.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/hex.h"
#include "core/labeling_logger.h"
#include "core/log_level.h"
#include "core/proto_serialize.h"
#include "raradiver/i_raradiver_client.h"
#include "raradiver/v1/types.pb.h"
#include "runtime/acknowledged_restarts.h"
#include "runtime/db/conn.h"
#include "runtime/db/error.h"
#include "runtime/db/unstored_writes.h"
#include "runtime/db/write_batch.h"
#include "runtime/global_context.h"
#include "sigchain/account_sigchain_state.h"
#include "sigchain/adn_sigchain_state.h"
#include "sigchain/email_sigchain_state.h"
#include "sigchain/i_chain_state.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/unreadable_tail.h"
#include "sigchain/user_loader_error_codes.h"
#include "sigchain/user_sigchain_state.h"
#include "zududur/cpp/wipers.h"

namespace jexobase {

// The verified record of a chain's owner, read once for every chain of a
// load: nothing when there is none (or it is another user's), and why when
// the database failed to read it.
struct OwnerRecord {
  std::optional<user_sigchain::State> state;
  std::string unreadable;
  // What the failed read threw.
  std::exception_ptr failure;
};

namespace {

// The last link this device posted to a user's chain that the key server
// accepted and the database could not store as its tail.
struct PostedUnstored {
  raradiver::v1::LinkHash link;
  // Every link of the chain below it as this device held it when it made
  // the link: a tail record that names one of them is behind the link.
  std::vector<raradiver::v1::LinkHash> below;
};

// The stored tails of one database file, guarded for every check and store
// of them: a check reads what a store could change under it. Loads from
// other files never wait for it.
struct StoredTailsLock : OrderedMutex {
  StoredTailsLock() : OrderedMutex(LockRank::kStoredTails) {}
  // By user: the chain's floor, held under this lock, until the database
  // holds it.
  std::map<std::string, PostedUnstored> posted_unstored;
};

std::shared_ptr<StoredTailsLock> tailsOf(const db::Conn& conn) {
  return conn.PerFile<StoredTailsLock>();
}

std::shared_ptr<StoredTailsLock> tailsOf(const SigchainStorage& storage) {
  return tailsOf(*storage.GetDBConn());
}

OrderedLock lockTails(const SigchainStorage& storage) { return OrderedLock(tailsOf(storage)); }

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
  // An unknown floor past a witness that may lag: the link an answer must
  // hold to rebuild the tail record from its own tail.
  std::optional<raradiver::v1::LinkHash> rebuilt_past;
  // The seqno such an answer must pass as well, when a record that cannot be
  // read may have attached the chain past that link.
  uint64_t rebuilt_beyond = 0;
  // The hash the tail record holds as it now stands, when it holds one.
  std::optional<std::string> stored;
  // A repair of the tail record was left for a later load (the file was
  // busy): a store over it keeps its bytes aside.
  bool left_damaged = false;
  // Beside a tail held in memory, a tail the database holds that is not
  // known to lie below it: an answer must hold both.
  std::optional<raradiver::v1::LinkHash> beside;

  static Floor Tail(const raradiver::v1::LinkHash& hash) {
    return {Kind::kTail, hash, "", false, std::nullopt, 0, std::nullopt, false, std::nullopt};
  }
  static Floor Unknown(const std::string& reason) {
    return {Kind::kUnknown, {}, reason, false, std::nullopt, 0, std::nullopt, false, std::nullopt};
  }
  Floor OnRecordBytes() && {
    on_record_bytes = true;
    return std::move(*this);
  }
  Floor RebuiltByAnAnswerPast(const raradiver::v1::LinkHash& witness, uint64_t beyond = 0) && {
    rebuilt_past = witness;
    rebuilt_beyond = beyond;
    return std::move(*this);
  }
  // The tail record rebuilt from the floor's tail, unless `repaired` says
  // the repair was left for a later load.
  Floor Repaired(bool repaired) && {
    if (repaired) {
      stored = hash.hash();
    } else {
      left_damaged = true;
    }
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

// Whether `failure` is a read that found the file locked past its time-out.
bool failedBusy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const db::Error& e) {
    return e.IsBusy();
  } catch (...) {
    return false;
  }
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

OwnerRecord readOwnerRecord(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                            const UserID& owner) {
  OwnerRecord read;
  if (owner.empty()) return read;
  raradiver::v1::UserID id;
  id.set_uid(owner);
  user_sigchain::State record(id, false);
  try {
    if (!storage.FetchUser(ctx, owner, &record) || record.GetChainIden() != owner) return read;
  } catch (...) {
    read.unreadable = describeCaught("FetchUser");
    read.failure = std::current_exception();
    return read;
  }
  read.state.emplace(std::move(record));
  return read;
}

// The chains a key server may restart from a new root: the side chains a
// user record attaches.
bool mayRestart(ChainType type) {
  return type == ChainType::ACCOUNT || type == ChainType::ADN || type == ChainType::EMAIL;
}

// The chain a floor is held against, from a verified user record: the
// record itself for the owner's user chain, else the side chain of that kind
// the record attaches, when it has that identifier.
class Witness {
 public:
  Witness() = default;
  // A user chain witness refers to `record`, which must outlive it; a side
  // chain witness holds a copy.
  Witness(const user_sigchain::State& record, ChainType type, const std::string& iden) {
    const client::OtherChains& sides = record.GetState().other_chains();
    switch (type) {
      case ChainType::USER:
        chain_ = &record;
        break;
      case ChainType::ACCOUNT:
        side_ = std::make_unique<account_sigchain::State>(sides.account_chain());
        break;
      case ChainType::ADN:
        side_ = std::make_unique<adn_sigchain::State>(sides.adn_chain());
        break;
      case ChainType::EMAIL:
        side_ = std::make_unique<email_sigchain::State>(sides.email_chain());
        break;
      default:
        break;
    }
    if (side_) chain_ = side_.get();
    if (chain_ && (chain_->GetChainIden() != iden || chain_->TailLinkHash().hash().empty())) {
      chain_ = nullptr;
    }
  }
  // Nothing when the record attaches no such chain.
  const sigchain_utils::IChainState* get() const { return chain_; }

 private:
  std::unique_ptr<sigchain_utils::IChainState> side_;
  const sigchain_utils::IChainState* chain_ = nullptr;
};

Witness ownersWitness(const OwnerRecord& record, ChainType type, const std::string& iden) {
  if (!record.state) return {};
  return Witness(*record.state, type, iden);
}

// Every verified record on this device that attaches a side chain,
// `owners` among them, is a witness of where it stood: each member's load
// attaches the chain as it verified it, so the owner's own record may lag
// behind another's, or be missing while another's proves where the chain
// stood. The witnesses whose tail no other holds: the most advanced one,
// unless the records fork, which no answer can hold. A record that cannot be
// read (or holds no record of its user), or one set aside, may have attached
// the chain past every tip: the first such user is named. Only reads.
struct StoredWitnesses {
  std::vector<Witness> tips;
  std::optional<UserID> unreadable;
};

StoredWitnesses storedWitnesses(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                                ChainType type, const std::string& iden, Witness owners) {
  StoredWitnesses found;
  std::vector<Witness>& tips = found.tips;
  const auto add = [&tips](Witness held) {
    const sigchain_utils::IChainState* chain = held.get();
    if (!chain) return;
    for (const Witness& tip : tips) {
      if (tip.get()->IsAncestor(chain->TailLinkHash())) return;
    }
    std::erase_if(
        tips, [chain](const Witness& tip) { return chain->IsAncestor(tip.get()->TailLinkHash()); });
    tips.push_back(std::move(held));
  };
  add(std::move(owners));
  const auto unreadable = [&found](const UserID& uid) {
    if (!found.unreadable) found.unreadable = uid;
  };
  storage.ForEachStoredUserAttaching(
      ctx, type, iden,
      [&](const UserID& uid, const user_sigchain::State& record) {
        // Bytes that parse as another user's record, or no user's, are not
        // the verified record stored under this user.
        if (record.GetChainIden() != uid) return unreadable(uid);
        add(Witness(record, type, iden));
      },
      unreadable);
  return found;
}

// Whether a verified record on this device holds `hash` in the chain
// `type`/`iden`: the owner's record for a user chain, any record attaching
// it for a side chain.
bool storedRecordHolds(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       ChainType type, const std::string& iden,
                       const raradiver::v1::LinkHash& hash) {
  if (type == ChainType::USER) {
    const OwnerRecord record = readOwnerRecord(ctx, storage, UserID(iden));
    const Witness held = ownersWitness(record, type, iden);
    return held.get() && held.get()->IsAncestor(hash);
  }
  bool holds = false;
  storage.ForEachStoredUserAttaching(
      ctx, type, iden, [&](const UserID&, const user_sigchain::State& record) {
        const Witness held(record, type, iden);
        holds = holds || (held.get() && held.get()->IsAncestor(hash));
      });
  return holds;
}

// A load stores the user's record before its chain's tail, so the record is
// never behind what a load stored (files of earlier releases aside); only
// the links this device posted since its last load (store_posted_tail) are
// past it (or held in memory, when the database could not store them), and
// a tail record of those that is lost or damaged falls back to the record. A side chain is attached
// to each member's record that verified it: the owner's record at hand may lag behind a tail
// another member's load stored.
bool witnessMayLag(ChainType type) { return type != ChainType::USER; }

// Whether the tail record, which no witness of its own chain holds, is a
// copy of another chain's: bytes alike prove nothing of which row is the
// copy, so only another chain whose verified record holds that hash counts.
// What cannot be read proves nothing, and the tail stays the floor.
bool isAnotherChainsTail(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                         ChainType type, const std::string& iden,
                         const raradiver::v1::LinkHash& hash) {
  try {
    for (const auto& [other_type, other_iden] :
         storage.ChainsWithTheSameTailRecord(ctx, type, iden)) {
      if (storedRecordHolds(ctx, storage, other_type, other_iden, hash)) {
        return !witnessMayLag(type) || !storedRecordHolds(ctx, storage, type, iden, hash);
      }
    }
  } catch (...) {
  }
  return false;
}

// A chain's floor from its two witnesses: the tail record and the verified
// chain the owner's record holds. Neither ever lowers what the other proves
// was verified. Callers hold lockTails().
Floor floorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                  ChainType type, const std::string& iden, const OwnerRecord& record,
                  TailRecord row) {
  if (!record.unreadable.empty()) {
    if (row.kind == TailRecord::Kind::kTail) return row.AsFloor();
    return Floor::Unknown("the verified record cannot be read: " + record.unreadable);
  }
  Witness held = ownersWitness(record, type, iden);
  // A tail the record does not hold that is another chain's tail was
  // copied here: it names no link of this chain.
  const bool copied = row.kind == TailRecord::Kind::kTail && held.get() &&
                      !held.get()->IsAncestor(row.hash) &&
                      isAnotherChainsTail(ctx, storage, type, iden, row.hash);
  if (copied) {
    row.kind = TailRecord::Kind::kDamaged;
    row.reason = "the tail record holds another chain's tail";
  }
  // A side tail that is lost, damaged or gone, may have been stored by
  // another member's load, whose record still attaches the chain there.
  const bool lost = row.kind == TailRecord::Kind::kDamaged || row.kind == TailRecord::Kind::kNone;
  // The user whose record may attach the chain past the witness.
  std::optional<UserID> unread;
  if (lost && witnessMayLag(type)) {
    std::vector<Witness> tips;
    try {
      StoredWitnesses found = storedWitnesses(ctx, storage, type, iden, std::move(held));
      tips = std::move(found.tips);
      unread = std::move(found.unreadable);
    } catch (...) {
      return Floor::Unknown(row.reason + "; the verified records cannot be read: " +
                            describeCaught("ForEachStoredUserAttaching"));
    }
    if (tips.size() > 1) {
      return Floor::Unknown(row.reason + "; the verified records on this device attach forks " +
                            "of the chain, at " +
                            hexEncodeUnchecked(tips[0].get()->TailLinkHash().hash()) + " and " +
                            hexEncodeUnchecked(tips[1].get()->TailLinkHash().hash()));
    }
    held = tips.empty() ? Witness() : std::move(tips.front());
  }
  const sigchain_utils::IChainState* witness = held.get();
  if (!witness) {
    if (row.kind == TailRecord::Kind::kDamaged) {
      return Floor::Unknown(row.reason + "; no verified record to rebuild it from").OnRecordBytes();
    }
    return row.AsFloor().OnRecordBytes();
  }
  const raradiver::v1::LinkHash& verified = witness->TailLinkHash();
  // A record that cannot be read may have attached the chain past the
  // witness, as a load of it stored the tail now lost: the witness is no
  // floor, and an answer that rebuilds it must pass the witness, for one
  // that only reaches it may be that rollback. Moving the record aside does
  // not end this: the copy set aside counts alike.
  const auto pastAnUnreadRecord = [&](std::string reason) {
    return Floor::Unknown(row.reason + "; " + std::move(reason) + "; the verified record of " +
                          *unread + " cannot be read, and may attach the chain past " +
                          hexEncodeUnchecked(verified.hash()))
        .OnRecordBytes()
        .RebuiltByAnAnswerPast(verified, witness->GetSeqno());
  };
  // A tail the witness holds is at or below it.
  if (row.kind == TailRecord::Kind::kNone ||
      (row.kind == TailRecord::Kind::kTail && witness->IsAncestor(row.hash))) {
    if (unread) return pastAnUnreadRecord("the tail record is gone");
    return Floor::Tail(verified);
  }
  // Bytes that still name the witness's tail, or that name no tail while
  // the witness cannot be behind, were the witness's tail.
  if (storage.TailRecordNames(ctx, type, iden, {verified}) ||
      (row.kind == TailRecord::Kind::kDamaged && !witnessMayLag(type))) {
    return Floor::Tail(verified).Repaired(storage.RepairTail(ctx, type, iden, verified));
  }
  // A tail the witness does not hold may be past it: it stays the floor.
  if (row.kind == TailRecord::Kind::kTail) return row.AsFloor().OnRecordBytes();
  if (unread) return pastAnUnreadRecord("it does not name the tail of the verified record");
  Floor unknown = Floor::Unknown(row.reason + "; it does not name the tail of the verified " +
                                 "record, which may be behind it")
                      .OnRecordBytes();
  // Bytes that name no link at all point past nothing: an answer holding
  // the witness's tail is the best proof left of where the chain stood.
  if (copied || !storage.TailRecordMayNameALink(ctx, type, iden, verified.hash().size())) {
    return std::move(unknown).RebuiltByAnAnswerPast(verified);
  }
  return unknown;
}

// Lets go of the link `posted` holds in memory, which the database holds
// now; within a write batch it stays held, for the batch's commit may yet
// fail and undo it. Callers hold lockTails().
void forgetPostedLocked(std::map<std::string, PostedUnstored>& unstored,
                        std::map<std::string, PostedUnstored>::iterator posted) {
  if (!db::WriteBatch::AnyOpenOnThisThread()) unstored.erase(posted);
}

// Whether `hash` is of a link this device held below `posted` when it made
// it.
bool isBelow(const PostedUnstored& posted, const std::string& hash) {
  return std::any_of(posted.below.begin(), posted.below.end(),
                     [&hash](const raradiver::v1::LinkHash& link) { return link.hash() == hash; });
}

// Stores `posted`, held as the floor `at`, as its chain's tail over a tail
// record it is known to be past: none, damaged bytes (kept aside, as a
// repair keeps them) or a link below it; never over a link another
// connection stored that this device did not hold when it posted, which
// the loads judge. It never waits for another connection's lock of the
// file, for it runs under the lock every load of the chain waits for: a
// busy file leaves it for a later look-up. Whether the tail record holds
// the link now, as `at` then says. Callers hold lockTails().
bool storePostedLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       const std::string& owner, const PostedUnstored& posted, Floor& at) {
  if (!at.left_damaged && at.stored && !isBelow(posted, *at.stored)) return false;
  try {
    storage.GetDBConn()->WithoutWaiting([&] {
      if (at.left_damaged) {
        storage.ReplaceTail(ctx, ChainType::USER, owner, posted.link);
      } else {
        storage.StoreTail(ctx, ChainType::USER, owner, posted.link);
      }
    });
  } catch (...) {
    storage.Log(ctx, nullptr, "store_posted_tail", __LINE__,
                "the posted link held as the floor in memory is not stored yet: " +
                    describeCaught("store_posted_tail"),
                LogLevel_Warning);
    return false;
  }
  at.stored = posted.link.hash();
  at.left_damaged = false;
  return true;
}

// The floor the database holds, raised to the link this device posted past
// it that the database could not store: a tail record that holds a link
// below it, or none, or damaged bytes, give way to that link, which the
// look-up stores there as soon as the file takes it. A tail the database
// holds that this device did not hold below the link when it made it
// (another connection's, stored at a fork of the link or past it) gives
// way to nothing: it stays the floor beside the link, and an answer must
// hold both. Once the tail record or the owner's verified record holds the
// link, the database is the floor again. A database that cannot say where
// the chain stands still refuses every answer. Callers hold lockTails().
Floor heldToPostedLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                         ChainType type, const std::string& iden, const OwnerRecord& record,
                         Floor floor) {
  if (type != ChainType::USER) return floor;
  std::map<std::string, PostedUnstored>& unstored = tailsOf(storage)->posted_unstored;
  const auto posted = unstored.find(iden);
  if (posted == unstored.end()) return floor;
  const Witness held = ownersWitness(record, type, iden);
  if (floor.stored == posted->second.link.hash() ||
      (held.get() && held.get()->IsAncestor(posted->second.link))) {
    forgetPostedLocked(unstored, posted);
    return floor;
  }
  if (floor.kind == Floor::Kind::kUnknown && !floor.on_record_bytes) return floor;
  Floor at = Floor::Tail(posted->second.link);
  at.stored = floor.stored;
  if (floor.kind == Floor::Kind::kTail && !isBelow(posted->second, floor.hash.hash())) {
    at.beside = floor.hash;
    at.left_damaged = floor.left_damaged;
    return at;
  }
  at.left_damaged = floor.left_damaged || floor.kind == Floor::Kind::kUnknown;
  if (storePostedLocked(ctx, storage, iden, posted->second, at)) {
    forgetPostedLocked(unstored, posted);
  }
  return at;
}

// Callers hold lockTails().
Floor lookUpFloorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                        ChainType type, const std::string& iden, const OwnerRecord& record) {
  const TailRecord row = readTailRecord(ctx, storage, type, iden);
  // A record that did not read is not known to disagree with anything.
  if (row.kind == TailRecord::Kind::kUnread) {
    return heldToPostedLocked(ctx, storage, type, iden, record, row.AsFloor());
  }
  Floor floor = floorLocked(ctx, storage, type, iden, record, row);
  if (!floor.stored && row.kind == TailRecord::Kind::kTail) floor.stored = row.hash.hash();
  return heldToPostedLocked(ctx, storage, type, iden, record, std::move(floor));
}

// What the refusal of a side chain below its floor tells the host of the
// way back from a restart of it.
enum class WayBack {
  // A chain in hand the host may acknowledge as a restart.
  kAcknowledge,
  // The host acknowledged a restart over the floor, and the chain in hand
  // is not shown to be one: a second acknowledgement would not take either.
  kAcknowledgedNotShown,
  // The host acknowledged a restart over the floor, and a restart from
  // another root was taken under it: the acknowledgement takes that one
  // only.
  kAnotherRestartTaken,
  // The host acknowledged a restart over the floor from another root than
  // the chain in hand's: only the host can tell which one the key server
  // restarted it from.
  kAnotherRootAcknowledged,
  // A chain in hand no acknowledgement would take: none is offered.
  kNoRestartShown,
  // No chain in hand: no restart to acknowledge.
  kNone,
};

// The way back a refusal offers, and what its acknowledgement names.
struct Offer {
  WayBack way = WayBack::kNone;
  // The root of the chain in hand, which the acknowledgement names: one of
  // a tail alone would take whatever root the key server served next.
  std::string root;
  // The root of the restart taken in the way (kAnotherRestartTaken).
  std::string taken;
};

// The offer of the way back for the chain in hand.
Offer offerFor(const sigchain_utils::IChainState& state, WayBack way, std::string taken = {}) {
  return {way, state.GetSeqno() > 0 ? state.LinkHashForSeqno(1).hash() : "", std::move(taken)};
}

// The call that acknowledges `tail` of `owner`'s chain restarted to `root`,
// as a refusal offers it.
std::string acknowledgementCall(const UserID& owner, ChainType type, const std::string& tail,
                                const std::string& root) {
  return "(AcknowledgeRestartedChain: user " + owner + ", chain " + to_string(type) +
         ", stored tail " + hexEncodeUnchecked(tail) + ", root " + hexEncodeUnchecked(root) + ")";
}

// The refusal of a chain in hand (none, or one without the floor's link)
// below what the device verified, a chain of `owner`'s. The way back by an
// acknowledgement names the user, chain, tail and root the host
// acknowledges: a refusal in a load of several users must tell it which
// one, and the host must see which root it lets through. No acknowledgement
// is offered where no user or root is named, for none would take.
[[noreturn]] void refuseBelow(const Floor& floor, ChainType type, const UserID& owner,
                              const Offer& offer = {}) {
  const WayBack way = offer.way;
  if (floor.kind == Floor::Kind::kUnknown) {
    throw ClientException(1,
                          "check_and_store_tail: Stored tail unknown for chain: " +
                              to_string(type) + ": " + floor.reason,
                          kUserLoaderRefusal);
  }
  // A side chain the key server restarted from a new root refuses alike:
  // only the host can tell a restart it expects from a rollback.
  const std::string tail = hexEncodeUnchecked(floor.hash.hash());
  std::string way_back;
  if (way == WayBack::kAcknowledgedNotShown) {
    way_back =
        "; the restart acknowledged over this stored tail is not taken: a verified record on "
        "this device holds the root of the chain in hand, or none that reads holds this stored "
        "tail";
  } else if (way == WayBack::kNoRestartShown) {
    way_back =
        "; the chain in hand is no restart an acknowledgement would take: a verified record on "
        "this device holds its root, or none that reads holds this stored tail";
  } else if (way == WayBack::kAnotherRestartTaken) {
    way_back =
        "; another restart was taken under the acknowledgement of this stored tail, or of another "
        "tail of this chain, from another root: the acknowledgements of a chain take one restart";
    // The restart taken may be a hostile key server's, served after the
    // host acknowledged the one it expected: only the host can tell.
    if (!offer.taken.empty() && !offer.root.empty() && !owner.empty()) {
      way_back +=
          "; if the key server restarted the chain that restart took as well, acknowledge "
          "its root as the stored tail " +
          acknowledgementCall(owner, type, offer.taken, offer.root) +
          " and the next load takes this one in its place";
    }
  } else if ((way == WayBack::kAcknowledge || way == WayBack::kAnotherRootAcknowledged) &&
             mayRestart(type) && !owner.empty() && !offer.root.empty()) {
    if (way == WayBack::kAnotherRootAcknowledged) {
      way_back =
          "; the restart acknowledged over this stored tail is from another root than this "
          "chain's";
    }
    way_back +=
        "; if the key server restarted the chain from this new root, acknowledge this "
        "stored tail for its user " +
        acknowledgementCall(owner, type, floor.hash.hash(), offer.root) +
        " and the next load takes it";
  }
  throw ClientException(1,
                        "check_and_store_tail: Stored tail: " + tail +
                            " not found on current chain: " + to_string(type) + way_back,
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

// The acknowledgements of a context, as its floor witness reads them for
// another's loads.
AcknowledgedRestarts& acknowledgementsOf(const SigchainStorage& storage) {
  return storage.GCtx()->RestartsAcknowledged();
}

// The root of the chain the floor's tail lies on, when the side chain in
// hand is shown to restart it: a verified record on this device that reads
// holds `tail`, the floor, and none holds the root of the chain in hand.
// Only such a record shows which root the floor's chain starts from: every
// record attached the chain along the links that reach the floor (or along
// a chain that a restart the host acknowledged left), so what any other
// record holds of the floor's chain, its root included, that one holds as
// well. Without one (the owner's record gone, stored without the chain,
// unreadable, set aside, or parsing as another user's) an answer cut short
// from the floor's chain would pass for a restart: nothing is shown.
std::optional<std::string> restartedRoot(const std::shared_ptr<Context>& ctx,
                                         const SigchainStorage& storage,
                                         const sigchain_utils::IChainState& state,
                                         const raradiver::v1::LinkHash& tail) {
  const ChainType type = state.GetChainType();
  const std::string& iden = state.GetChainIden();
  const raradiver::v1::LinkHash root = state.LinkHashForSeqno(1);
  bool holds = false;
  std::optional<std::string> left;
  storage.ForEachStoredUserAttaching(ctx, type, iden,
                                     [&](const UserID& uid, const user_sigchain::State& record) {
                                       if (record.GetChainIden() != uid) return;
                                       const Witness held(record, type, iden);
                                       const sigchain_utils::IChainState* chain = held.get();
                                       if (chain == nullptr) return;
                                       holds = holds || chain->IsAncestor(root);
                                       if (!left && chain->IsAncestor(tail))
                                         left = chain->LinkHashForSeqno(1).hash();
                                     });
  if (holds) return std::nullopt;
  return left;
}

// The floor a restart of the chain is held over: a tail, or, where the tail
// record lost past its witness names no link, the witness's tail, which the
// answer rebuilding it must hold: a restart from a new root replaces the
// chain that reaches it, and is refused over it, offering it, as over a
// stored tail (else a restart served after the loss would be refused for
// good). A restart taken there is stored over the lost record.
Floor restartFloorOf(const Floor& floor) {
  if (floor.kind != Floor::Kind::kUnknown || !floor.rebuilt_past || floor.rebuilt_beyond != 0) {
    return floor;
  }
  Floor over = Floor::Tail(*floor.rebuilt_past);
  over.left_damaged = true;
  return over;
}

// Whether the chain in hand may be a restart of `owner`'s side chain over
// `floor` that the host acknowledges.
bool mayBeARestart(const sigchain_utils::IChainState& state, const Floor& floor,
                   const UserID& owner) {
  return state.GetSeqno() > 0 && floor.kind == Floor::Kind::kTail &&
         mayRestart(state.GetChainType()) && !owner.empty();
}

// The host's acknowledgements, for `owner`, that the side chain in hand
// restarted from a new root over `floor`, the tail this device stored: in
// the context of `storage`, and in the floor witness's (`witnessed`, its
// acknowledgements), which stands for this device. An acknowledgement
// names the tail it was made for: once the floor has moved on it
// acknowledges nothing.
std::vector<AcknowledgedRestarts*> acknowledgementsOver(const SigchainStorage& storage,
                                                        const sigchain_utils::IChainState& state,
                                                        const Floor& floor, const UserID& owner,
                                                        AcknowledgedRestarts* witnessed) {
  std::vector<AcknowledgedRestarts*> over;
  const ChainType type = state.GetChainType();
  if (!mayBeARestart(state, floor, owner)) return over;
  for (AcknowledgedRestarts* held : {witnessed, &acknowledgementsOf(storage)}) {
    if (held != nullptr && std::find(over.begin(), over.end(), held) == over.end() &&
        held->Acknowledges(owner, type, floor.hash.hash())) {
      over.push_back(held);
    }
  }
  return over;
}

// The restarts the checks of one commit let through under the host's
// acknowledgements, taken only once every check of the commit passed: a
// commit refused after one of its checks (the shadow's own floor after its
// witness's, one chain after another) takes nothing, so a refused answer
// never fixes the root an acknowledgement takes. A commit that took them
// and then ended without storing them (its write refused, a throw after the
// take, its final COMMIT failed and rolled back) gives them back: a root
// nothing stored fixes nothing. The checks made while a load verifies its
// chains, and the other check-only callers, take none.
class RestartsToTake {
 public:
  // `storing`: the acknowledgements of the context whose database the
  // commit stores in.
  explicit RestartsToTake(const AcknowledgedRestarts& storing) : storing_(&storing) {}
  ~RestartsToTake() {
    if (!taken_) return;
    for (size_t i = 0; i < restarts_.size(); ++i) {
      AcknowledgedRestarts::GiveBack(restarts_[i], checked_[i].stored);
    }
  }
  RestartsToTake(const RestartsToTake&) = delete;
  RestartsToTake& operator=(const RestartsToTake&) = delete;

  void Add(const std::vector<AcknowledgedRestarts*>& acknowledgements,
           const sigchain_utils::IChainState& state, const Floor& floor, const std::string& left,
           const UserID& owner) {
    for (AcknowledgedRestarts* held : acknowledgements) {
      restarts_.push_back({held, owner, state.GetChainType(), floor.hash.hash(),
                           state.LinkHashForSeqno(1).hash(), left, storing_});
      checked_.push_back({floor, false});
    }
  }

  // Takes them all; where another take, from another root, came between
  // a check and this, none is taken and the commit is refused as that
  // check would now refuse it.
  void TakeAllOrRefuse() {
    if (const std::optional<AcknowledgedRestarts::Refused> refused =
            AcknowledgedRestarts::TakeAll(restarts_)) {
      const AcknowledgedRestarts::Restart& restart = restarts_[refused->index];
      refuseBelow(checked_[refused->index].floor, restart.type, restart.owner,
                  {refused->taken.empty() ? WayBack::kAnotherRootAcknowledged
                                          : WayBack::kAnotherRestartTaken,
                   restart.root, refused->taken});
    }
    taken_ = true;
  }
  // The tail of `chain` is written in `writes`: once their commit took it
  // is the new floor, and a restart of it stays taken whatever the commit's
  // later writes did. A commit that failed and rolled back stored nothing.
  void Stored(const sigchain_utils::IChainState& chain, SigchainStorage::WriteBatch& writes) {
    writes.OnCommitted([this, type = chain.GetChainType()] {
      for (size_t i = 0; i < restarts_.size(); ++i) {
        if (restarts_[i].type == type) checked_[i].stored = true;
      }
    });
  }

 private:
  const AcknowledgedRestarts* const storing_;
  std::vector<AcknowledgedRestarts::Restart> restarts_;
  // Of each restart: the floor it was checked over, for its refusal, and
  // whether its tail was stored.
  struct Checked {
    Floor floor;
    bool stored;
  };
  std::vector<Checked> checked_;
  bool taken_ = false;
};

// Whose verification the chain in hand is: the storage's own context's,
// or another's (a shadow's, over its floor witness's storage), whose answer
// came through a peer and may move nothing the storage's context verified.
enum class Answered { kForThisStorage, kForAnotherContext };

// The tail records lost past the witness that the chains a commit checks
// would rebuild from their own tails (the witness's, for another context's
// chain), rebuilt only once every check of the commit passed: a load that
// any check refuses, before the commit or in it, stores no tail, rebuilt or
// not, so a refused answer never becomes the floor its chain is then held
// to. The load's checks before its commit let such a chain on to the commit,
// which checks it again; every other check refuses it and rebuilds nothing.
class TailsToRebuild {
 public:
  void Add(const SigchainStorage& storage, const sigchain_utils::IChainState& state,
           const raradiver::v1::LinkHash& tail, const Floor& floor, const UserID& owner,
           Offer offer, Answered answered) {
    rebuilds_.push_back({&storage, state.GetChainType(), state.GetChainIden(), tail, floor, owner,
                         std::move(offer), answered});
  }
  bool empty() const { return rebuilds_.empty(); }

  // Rebuilds the tail records of the storage the answers were for (in the
  // commit's batch), or of the floor witness's (on its own connection, once
  // the batch ended).
  void Rebuild(const std::shared_ptr<Context>& ctx, Answered in) {
    for (Pending& rebuild : rebuilds_) {
      if (rebuild.answered != in) continue;
      rebuild.repaired = rebuild.storage->RepairTail(ctx, rebuild.type, rebuild.iden, rebuild.tail);
    }
  }
  // The load's refusal: the answer cannot prove it holds the lost tail, but
  // one at or past the witness is the floor from now on, so the loss costs
  // one load. A repair the busy file left for a later load refuses as the
  // lost floor does.
  [[noreturn]] void Refuse() const {
    for (const Pending& rebuild : rebuilds_) {
      if (!rebuild.repaired) continue;
      refuseBelow(Floor::Unknown(rebuild.floor.reason +
                                 (rebuild.answered == Answered::kForThisStorage
                                      ? "; rebuilt from this answer, which holds the verified "
                                        "record's tail: the next load is held to it"
                                      : "; rebuilt from the verified record's tail, which this "
                                        "answer holds: the next load is held to it")),
                  rebuild.type, rebuild.owner);
    }
    const Pending& first = rebuilds_.front();
    refuseBelow(first.floor, first.type, first.owner, first.offer);
  }

 private:
  struct Pending {
    const SigchainStorage* storage;
    ChainType type;
    std::string iden;
    raradiver::v1::LinkHash tail;
    Floor floor;
    UserID owner;
    Offer offer;
    Answered answered;
    bool repaired = false;
  };
  std::vector<Pending> rebuilds_;
};

// Whether the restart in hand may be taken under each acknowledgement over
// its floor: not when another restart, from another root, was taken under
// one of them, for an acknowledgement is of one restart, and two contexts of
// this device taking two under it would hold two chains for one user. With
// `taking`, the restart (of the chain from `left`) is left there to take
// once the commit's checks end. Else the root taken that stands in the
// way, in `taken`.
bool takeRestart(const std::vector<AcknowledgedRestarts*>& acknowledgements,
                 const sigchain_utils::IChainState& state, const Floor& floor,
                 const std::string& left, const UserID& owner, RestartsToTake* taking,
                 std::string* taken) {
  const ChainType type = state.GetChainType();
  const std::string& tail = floor.hash.hash();
  const std::string root = state.LinkHashForSeqno(1).hash();
  for (AcknowledgedRestarts* held : acknowledgements) {
    if (!held->Takes(owner, type, tail, root, taken)) return false;
  }
  if (taking != nullptr) taking->Add(acknowledgements, state, floor, left, owner);
  return true;
}

// How the chain in hand stands to its floor.
enum class Held {
  kAtOrPast,
  // At its floor, whose tail the tail record already holds.
  kStored,
  // At or past its floor over a tail record still damaged, whose repair was
  // left for a later load: a store replaces it, its bytes kept aside.
  kOverADamagedRecord,
};

Held heldAt(const sigchain_utils::IChainState& state, const std::optional<std::string>& stored) {
  return stored == state.TailLinkHash().hash() ? Held::kStored : Held::kAtOrPast;
}

// Refuses a chain in hand below `floor`, looked up in `storage`. A tail
// record whose damaged bytes still name a link of the chain in hand is
// rebuilt with that link, what this database itself stored, whoever's load
// reads it: never with the chain's tail, which may be another context's.
// A chain that would rebuild a tail record lost past its witness is left in
// `rebuilding`, and passes; without it, it is refused and rebuilds nothing.
// Callers hold lockTails().
Held holdToFloorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                       const sigchain_utils::IChainState& state, const Floor& floor,
                       const UserID& owner, AcknowledgedRestarts* witnessed, RestartsToTake* taking,
                       TailsToRebuild* rebuilding, Answered answered = Answered::kForThisStorage) {
  const ChainType type = state.GetChainType();
  const auto held = [&] {
    return floor.left_damaged ? Held::kOverADamagedRecord : heldAt(state, floor.stored);
  };
  if (floor.kind == Floor::Kind::kTail && floor.beside && state.IsAncestor(floor.hash) &&
      !state.IsAncestor(*floor.beside)) {
    refuseBelow(Floor::Tail(*floor.beside), type, owner);
  }
  if (floor.kind == Floor::Kind::kNone ||
      (floor.kind == Floor::Kind::kTail && state.IsAncestor(floor.hash))) {
    return held();
  }
  // A restart the host acknowledged replaces the floor as an answer past it
  // would, once it starts from a root no verified record in `storage` holds
  // or may hold: what was acknowledged is a restart, not a chain cut short.
  const Floor over = restartFloorOf(floor);
  const std::vector<AcknowledgedRestarts*> acknowledgements =
      acknowledgementsOver(storage, state, over, owner, witnessed);
  // Only a chain an acknowledgement would take is offered one: a host
  // following the refusal's text must not go round for ever.
  const bool may_be = mayBeARestart(state, over, owner);
  const std::optional<std::string> left =
      may_be ? restartedRoot(ctx, storage, state, over.hash) : std::nullopt;
  const bool shown = left.has_value();
  WayBack way = may_be && !shown ? WayBack::kNoRestartShown : WayBack::kAcknowledge;
  std::string taken;
  if (!acknowledgements.empty()) {
    way = WayBack::kAcknowledgedNotShown;
    if (shown) {
      if (takeRestart(acknowledgements, state, over, *left, owner, taking, &taken)) {
        return over.left_damaged ? Held::kOverADamagedRecord : held();
      }
      way = taken.empty() ? WayBack::kAnotherRootAcknowledged : WayBack::kAnotherRestartTaken;
    }
  }
  const Offer offer = offerFor(state, way, taken);
  if (floor.on_record_bytes) {
    if (const std::optional<raradiver::v1::LinkHash> named =
            storage.TailRecordNames(ctx, type, state.GetChainIden(), linksOf(state))) {
      if (!storage.RepairTail(ctx, type, state.GetChainIden(), *named)) {
        return Held::kOverADamagedRecord;
      }
      return heldAt(state, named->hash());
    }
  }
  // Where the chain stood is lost past the witness: an answer at or past the
  // witness becomes the floor, so the lost tail costs one load, and no
  // answer below what this device still holds is ever taken. Another
  // context's answer rebuilds the record with the witness's own tail, what
  // this storage's loads verified, and only where nothing may lie past it.
  const bool own = answered == Answered::kForThisStorage;
  if (rebuilding != nullptr && floor.rebuilt_past && state.IsAncestor(*floor.rebuilt_past) &&
      state.GetSeqno() > floor.rebuilt_beyond && !state.TailLinkHash().hash().empty() &&
      (own || floor.rebuilt_beyond == 0)) {
    rebuilding->Add(storage, state, own ? state.TailLinkHash() : *floor.rebuilt_past, floor, owner,
                    offer, answered);
    return held();
  }
  refuseBelow(shown ? over : floor, type, owner, offer);
}

// Refuses a chain in hand below its floor in this context's database, which
// the look-up and the check mend. Callers hold lockTails().
// `witnessed` are the floor witness's context's acknowledgements of
// restarts, if it has a witness.
Held checkLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                 const sigchain_utils::IChainState& state, const OwnerRecord& record,
                 const UserID& owner, AcknowledgedRestarts* witnessed, RestartsToTake* taking,
                 TailsToRebuild* rebuilding) {
  const Floor floor =
      lookUpFloorLocked(ctx, storage, state.GetChainType(), state.GetChainIden(), record);
  return holdToFloorLocked(ctx, storage, state, floor, owner, witnessed, taking, rebuilding);
}

// The context of this device whose database is the floor witness of the
// storage's own (GlobalContext::FloorWitness), while both run at the same
// key server: what it verified there is where those chains stood.
GlobalContext* floorWitnessOf(const SigchainStorage& storage) {
  GlobalContext* own = storage.GCtx();
  GlobalContext* witness = own->FloorWitness();
  if (witness == nullptr || !witness->HasDBConn()) return nullptr;
  const std::shared_ptr<IRaradiverClient> ours = own->FindJBClient();
  const std::shared_ptr<IRaradiverClient> theirs = witness->FindJBClient();
  if (!ours || !theirs || ours->GetAddress() != theirs->GetAddress()) return nullptr;
  return witness;
}

// The floor the witness's database holds for a chain of `owner`'s, by the
// rule this context's own database is held to, over the witness's database:
// its tail record, its owner's verified record and, once a side chain's tail
// is lost there, every record there that attaches the chain. A tail record
// there that is damaged is mended as the witness's own load would mend it,
// so a user the witness never loads again still has a way back. An owner's
// record there that does not read is an unknown floor: this context's own
// commit of the load would fail on its own such record, but no commit of
// this load reads the witness's. Callers hold the witness file's lock.
Floor witnessFloorLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& theirs,
                         ChainType type, const std::string& iden, const UserID& owner) {
  const OwnerRecord record = readOwnerRecord(ctx, theirs, owner);
  if (!record.unreadable.empty()) {
    return Floor::Unknown("this device's verified record cannot be read: " + record.unreadable);
  }
  return lookUpFloorLocked(ctx, theirs, type, iden, record);
}

}  // namespace

// The floor witness of a storage's context, its file's stored tails locked,
// taken before the storage's own: the witness's own checks, and the stores
// they lead to, run under that lock, and a shadow's check may mend what it
// reads there. Nothing when the context has no witness. The witness's loads
// never take a shadow's file's lock, so the two are always taken in this
// order (LockRank::kFloorWitnessTails).
class FloorWitnessTails {
 public:
  explicit FloorWitnessTails(const SigchainStorage& storage) {
    GlobalContext* witness = floorWitnessOf(storage);
    if (witness == nullptr) return;
    try {
      theirs_ = std::make_unique<const SigchainStorage>(witness);
      lock_.emplace(tailsOf(*theirs_), LockRank::kFloorWitnessTails);
    } catch (...) {
      unreachable_ = describeCaught("witnessFloor");
    }
  }

  // The floor the witness holds for a chain of `owner`'s, held in `hold`
  // with the witness's database it was read from; nothing runs without a
  // witness. What fails to read there is an unknown floor, and refuses.
  void WithFloor(
      const std::shared_ptr<Context>& ctx, ChainType type, const std::string& iden,
      const UserID& owner,
      const std::function<void(const SigchainStorage& theirs, const Floor& floor)>& hold) const {
    const auto unreadable = [type, &owner](const std::string& why) {
      refuseBelow(Floor::Unknown("this device's stored floor cannot be read: " + why), type, owner);
    };
    if (!unreachable_.empty()) unreadable(unreachable_);
    if (!theirs_) return;
    Floor floor;
    try {
      floor = witnessFloorLocked(ctx, *theirs_, type, iden, owner);
    } catch (...) {
      unreadable(describeCaught("witnessFloor"));
    }
    hold(*theirs_, floor);
  }

  // Refuses a chain in hand below what the witness verified. The
  // witness's acknowledgements of restarts, if it has a witness: they stand
  // for this device in the context's own floor too.
  AcknowledgedRestarts* Check(const std::shared_ptr<Context>& ctx,
                              const sigchain_utils::IChainState& state, const UserID& owner,
                              RestartsToTake* taking, TailsToRebuild* rebuilding) const {
    WithFloor(ctx, state.GetChainType(), state.GetChainIden(), owner,
              [&](const SigchainStorage& theirs, const Floor& floor) {
                holdToFloorLocked(ctx, theirs, state, floor, owner, &acknowledgementsOf(theirs),
                                  taking, rebuilding, Answered::kForAnotherContext);
              });
    return theirs_ ? &acknowledgementsOf(*theirs_) : nullptr;
  }

 private:
  std::unique_ptr<const SigchainStorage> theirs_;
  std::optional<OrderedLock> lock_;
  // Why the witness's database could not be reached.
  std::string unreachable_;
};

namespace {

// The record's bytes but for when its chains were last brought up to date:
// each load stamps them, so two loads of one chain store them at different
// times. Its bytes hold seeds: the caller wipes them (the copy wipes its own).
std::string serializedUncached(const user_sigchain::State& state) {
  user_sigchain::State uncached = state;
  uncached.set_cached_at(0);
  client::OtherChains& others = uncached.MutableOtherChains();
  if (others.has_account_chain())
    others.mutable_account_chain()->mutable_chain_state()->clear_cached_at();
  if (others.has_adn_chain()) others.mutable_adn_chain()->mutable_chain_state()->clear_cached_at();
  if (others.has_email_chain())
    others.mutable_email_chain()->mutable_chain_state()->clear_cached_at();
  return protoSerializeDeterministic(uncached.GetState());
}

// Whether two reads of a user's record found the same record, whenever each
// load that stored it fetched the chains.
bool sameRecord(const OwnerRecord& a, const OwnerRecord& b) {
  if (a.state.has_value() != b.state.has_value() || a.unreadable != b.unreadable) return false;
  if (!a.state) return true;
  std::string ours = serializedUncached(*a.state);
  const jexobox::util::StringWiper ours_wiped{&ours};
  std::string theirs = serializedUncached(*b.state);
  const jexobox::util::StringWiper theirs_wiped{&theirs};
  return ours == theirs;
}

void storeTailLocked(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                     const sigchain_utils::IChainState& state, Held held) {
  const raradiver::v1::LinkHash& tail = state.TailLinkHash();
  if (tail.hash().empty() || held == Held::kStored) return;
  if (held == Held::kOverADamagedRecord) {
    storage.ReplaceTail(ctx, state.GetChainType(), state.GetChainIden(), tail);
  } else {
    storage.StoreTail(ctx, state.GetChainType(), state.GetChainIden(), tail);
  }
}

}  // namespace

StoredTailChecks::StoredTailChecks(const std::shared_ptr<Context>& ctx,
                                   const SigchainStorage& storage, const UserID& owner,
                                   LostTails lost_tails)
    : ctx_(ctx), storage_(storage), owner_(owner), lost_tails_(lost_tails) {
  const OrderedLock tails = lockTails(storage);
  record_ = std::make_unique<const OwnerRecord>(readOwnerRecord(ctx, storage, owner));
}

StoredTailChecks::~StoredTailChecks() = default;

void StoredTailChecks::Check(const sigchain_utils::IChainState& state) const {
  if (state.GetChainIden().empty()) return;
  const FloorWitnessTails witness(storage_);
  const OrderedLock tails = lockTails(storage_);
  // What the commit would rebuild it checks again there.
  TailsToRebuild left_to_the_commit;
  TailsToRebuild* const rebuilding =
      lost_tails_ == LostTails::kLeftToTheCommit ? &left_to_the_commit : nullptr;
  AcknowledgedRestarts* const witnessed = witness.Check(ctx_, state, owner_, nullptr, rebuilding);
  checkLocked(ctx_, storage_, state, *record_, owner_, witnessed, nullptr, rebuilding);
}

void StoredTailChecks::CommitRebuilds(
    const std::vector<const sigchain_utils::IChainState*>& chains) const {
  const FloorWitnessTails witness(storage_);
  const OrderedLock tails = lockTails(storage_);
  TailsToRebuild rebuilding;
  for (const sigchain_utils::IChainState* chain : chains) {
    if (chain->GetChainIden().empty()) continue;
    AcknowledgedRestarts* const witnessed =
        witness.Check(ctx_, *chain, owner_, nullptr, &rebuilding);
    checkLocked(ctx_, storage_, *chain, *record_, owner_, witnessed, nullptr, &rebuilding);
  }
  if (rebuilding.empty()) return;
  rebuilding.Rebuild(ctx_, Answered::kForThisStorage);
  rebuilding.Rebuild(ctx_, Answered::kForAnotherContext);
  rebuilding.Refuse();
}

VerifiedUserCommit::VerifiedUserCommit(const std::shared_ptr<Context>& ctx,
                                       const SigchainStorage& storage, const UserID& uid)
    : ctx_(ctx),
      storage_(storage),
      uid_(uid),
      witness_(std::make_unique<const FloorWitnessTails>(storage)),
      lock_(lockTails(storage)),
      record_(std::make_unique<const OwnerRecord>(readOwnerRecord(ctx, storage, uid))) {}

VerifiedUserCommit::~VerifiedUserCommit() = default;

const user_sigchain::State* VerifiedUserCommit::StoredRecord() const {
  if (record_->failure) std::rethrow_exception(record_->failure);
  return record_->state ? &*record_->state : nullptr;
}

void VerifiedUserCommit::Store(const user_sigchain::State& state,
                               const std::vector<const sigchain_utils::IChainState*>& sides) {
  std::vector<const sigchain_utils::IChainState*> chains{&state};
  chains.insert(chains.end(), sides.begin(), sides.end());
  // Before the batch: the witness's database is read on its own connection.
  RestartsToTake taking(acknowledgementsOf(storage_));
  TailsToRebuild rebuilding;
  std::vector<AcknowledgedRestarts*> witnessed(chains.size(), nullptr);
  for (size_t i = 0; i < chains.size(); ++i) {
    if (!chains[i]->GetChainIden().empty()) {
      witnessed[i] = witness_->Check(ctx_, *chains[i], uid_, &taking, &rebuilding);
    }
  }
  // A tail record of the witness's to rebuild is rebuilt under its lock,
  // once this context's own checks passed too.
  if (rebuilding.empty()) witness_.reset();
  // One commit for the tail reads, the record and every tail: a commit
  // apiece, or a read apiece outside it, would cost each side chain as much
  // as the record. A refusal commits the repairs its check made. Every wait
  // of the commit for another connection's lock, from its write lock to its
  // end, draws on one busy time-out.
  db::BusyWait busy;
  const std::unique_ptr<SigchainStorage::WriteBatch> writes = beginWritesLocked(state, busy);
  std::vector<std::pair<const sigchain_utils::IChainState*, Held>> held;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (chains[i]->GetChainIden().empty()) continue;
    held.emplace_back(chains[i], checkLocked(ctx_, storage_, *chains[i], *record_, uid_,
                                             witnessed[i], &taking, &rebuilding));
  }
  // Every check of the commit passed: the tail records lost past their
  // witnesses are rebuilt from the chains in hand, the batch committing
  // those repairs alone, and the load is refused, taking no restart.
  if (!rebuilding.empty()) {
    rebuilding.Rebuild(ctx_, Answered::kForThisStorage);
    writes->Commit();
    rebuilding.Rebuild(ctx_, Answered::kForAnotherContext);
    rebuilding.Refuse();
  }
  // Every check of the commit passed: only now are the restarts they let
  // through taken, all at once, before any write.
  taking.TakeAllOrRefuse();
  // A write that fails leaves what ran before it, so the order keeps every
  // floor at or past each record at every step. A side chain's floor is its
  // tail record (other members' records are read only once it is lost): its
  // tail goes before the record that attaches the chain, or a record left
  // past it could be moved to a member whose loads it does not hold. The
  // user chain's floor is read from the record too, which rebuilds a damaged
  // user tail: the record goes before that tail.
  const auto storeTails = [&](bool of_the_user_chain) {
    for (const auto& [chain, how] : held) {
      if ((chain == &state) != of_the_user_chain) continue;
      storeTailLocked(ctx_, storage_, *chain, how);
      taking.Stored(*chain, *writes);
    }
  };
  storeTails(false);
  // A record read as one that parses needs no second read before it is
  // replaced: nothing stored it since, for every store runs here, under the
  // lock held since that read.
  storage_.StoreUser(ctx_, uid_, state,
                     record_->state ? SigchainStorage::Replacing::kARecordThatParsed
                                    : SigchainStorage::Replacing::kUnread);
  storeTails(true);
  writes->Commit();
  lock_.unlock();
}

std::unique_ptr<SigchainStorage::WriteBatch> VerifiedUserCommit::beginWritesLocked(
    const user_sigchain::State& state, db::BusyWait& busy) {
  const auto refuseLocked = [] {
    throw ClientException(1,
                          "VerifiedUserCommit: the database stayed locked by another "
                          "connection: database is locked",
                          kUserLoaderRefusal);
  };
  for (;;) {
    try {
      return std::make_unique<SigchainStorage::WriteBatch>(storage_, db::WriteBatch::Waiting::kNot);
    } catch (const db::Error& e) {
      if (!e.IsBusy()) throw;
    }
    lock_.unlock();
    const bool waited = busy.Step();
    lock_.lock();
    if (!waited) refuseLocked();
    // Another commit may have replaced the record the load began from (and
    // took secrets from) while the lock was down: this one would undo it.
    // One that stored the very record this one is to store (another load of
    // the same chain) undoes nothing by its being written again: the commit
    // goes on from it. The read waits within what is left of the time-out,
    // and one it runs out on says so.
    auto now = std::make_unique<const OwnerRecord>(readOwnerRecord(ctx_, storage_, uid_));
    if (sameRecord(*now, *record_)) continue;
    if (now->failure && failedBusy(now->failure)) refuseLocked();
    if (!now->state ||
        !sameRecord(*now, OwnerRecord{.state = state, .unreadable = {}, .failure = {}})) {
      throw ClientException(1,
                            "VerifiedUserCommit: the user's record changed while the commit "
                            "waited for the database; the next load starts from it",
                            kUserLoaderRefusal);
    }
    record_ = std::move(now);
  }
}

namespace {

// The floor a chain is held to before any answer of it: the context's own,
// else its witness's; nothing when neither holds one.
std::optional<Floor> floorBeforeAnswer(const std::shared_ptr<Context>& ctx,
                                       const SigchainStorage& storage, ChainType type,
                                       const std::string& iden, const UserID& owner) {
  const FloorWitnessTails witness(storage);
  const OrderedLock tails = lockTails(storage);
  Floor floor = lookUpFloorLocked(ctx, storage, type, iden, readOwnerRecord(ctx, storage, owner));
  if (floor.kind != Floor::Kind::kNone) return floor;
  std::optional<Floor> witnessed;
  witness.WithFloor(ctx, type, iden, owner,
                    [&witnessed](const SigchainStorage&, const Floor& held) {
                      if (held.kind != Floor::Kind::kNone) witnessed = held;
                    });
  return witnessed;
}

}  // namespace

bool has_stored_floor(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                      ChainType type, const std::string& iden, const UserID& owner) {
  return !iden.empty() && floorBeforeAnswer(ctx, storage, type, iden, owner).has_value();
}

void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, ChainType type,
                                      const std::string& iden, const UserID& owner) {
  if (iden.empty()) return;
  if (const std::optional<Floor> floor = floorBeforeAnswer(ctx, storage, type, iden, owner)) {
    refuseBelow(*floor, type, owner);
  }
}

void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, const UserID& uid) {
  refuse_no_chain_over_stored_tail(ctx, storage, ChainType::USER, uid, uid);
}

namespace {

// Through a context about to let go of its connection (db::UnstoredWrites):
// the links posted to the file's chains that it could not store, stored as
// a look-up of each chain stores them, in one write batch that waits for no
// other connection's lock of the file, so that a stop never waits one out.
// A file that still refuses keeps them held in memory, for its other
// connections; they go with its last.
void storePostedUnstored(GlobalContext& gctx) noexcept {
  const std::shared_ptr<Context> ctx = Context::NewAnyThreadContext(Context::NONE);
  try {
    const std::shared_ptr<db::Conn> conn = gctx.GetDBConn();
    const std::shared_ptr<StoredTailsLock> file = tailsOf(*conn);
    const OrderedLock tails(file);
    std::vector<UserID> owners;
    for (const auto& [owner, posted] : file->posted_unstored) owners.emplace_back(owner);
    if (owners.empty()) return;
    // Its tables' making reads the file too.
    std::optional<const SigchainStorage> storage;
    conn->WithoutWaiting([&] { storage.emplace(&gctx); });
    SigchainStorage::WriteBatch writes(*storage, db::WriteBatch::Waiting::kNot);
    for (const UserID& owner : owners) {
      lookUpFloorLocked(ctx, *storage, ChainType::USER, owner,
                        readOwnerRecord(ctx, *storage, owner));
    }
    writes.Commit();
  } catch (...) {
    LabelingLogger(gctx.FindLog(), "store_posted_tail")
        .Log(ctx, nullptr, "store_posted_tail", __LINE__,
             "a posted link held as the floor in memory is not stored as the connection goes: " +
                 describeCaught("store_posted_tail"),
             LogLevel_Default);
  }
}

}  // namespace

void store_posted_tail(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                       const user_sigchain::State& before, const raradiver::v1::LinkHash& posted) {
  const UserID owner(before.GetChainIden());
  if (owner.empty()) return;
  // The link is on the chain whatever happens here: a floor that cannot be
  // read or written leaves the post done (a device key rotation must go on
  // to install the key the chain now names), and the link is held as the
  // floor in memory until the database stores it.
  const auto notStored = [&](const std::string& why) {
    LabelingLogger(gctx->FindLog(), "store_posted_tail")
        .Log(ctx, nullptr, "store_posted_tail", __LINE__,
             "the posted link is not stored as the floor: " + why, LogLevel_Default);
  };
  const std::shared_ptr<db::Conn> conn = gctx->HasDBConn() ? gctx->GetDBConn() : nullptr;
  if (!conn) return notStored("the user has no database");
  const std::shared_ptr<StoredTailsLock> file = tailsOf(*conn);
  const OrderedLock tails(file);
  // The link held as the floor in memory, in place of any this device
  // posted below it.
  const auto hold = [&] {
    return file->posted_unstored.insert_or_assign(owner, PostedUnstored{posted, linksOf(before)})
        .first;
  };
  std::optional<Floor> above;
  try {
    const SigchainStorage storage(gctx);
    const Floor floor = lookUpFloorLocked(ctx, storage, ChainType::USER, owner,
                                          readOwnerRecord(ctx, storage, owner));
    if (floor.kind == Floor::Kind::kTail && !before.IsAncestor(floor.hash)) {
      above = floor;
    } else if (floor.kind == Floor::Kind::kTail && floor.beside &&
               !before.IsAncestor(*floor.beside)) {
      above = Floor::Tail(*floor.beside);
    } else if (floor.kind == Floor::Kind::kUnknown) {
      throw std::runtime_error(floor.reason);
    } else {
      if (floor.left_damaged) {
        storage.ReplaceTail(ctx, ChainType::USER, owner, posted);
      } else {
        storage.StoreTail(ctx, ChainType::USER, owner, posted);
      }
      forgetPostedLocked(file->posted_unstored, hold());
    }
  } catch (...) {
    notStored(describeCaught("store_posted_tail") +
              "; it is the floor in memory until the database stores it");
    hold();
    conn->PerFile<db::UnstoredWrites>()->Hold(&storePostedUnstored);
  }
  if (above) refuseBelow(*above, ChainType::USER, owner);
}

std::size_t posts_held_in_memory(const SigchainStorage& storage) {
  const std::shared_ptr<StoredTailsLock> file = tailsOf(storage);
  const OrderedLock tails(file);
  return file->posted_unstored.size();
}

void acknowledge_restarted_chain(GlobalContext& gctx, const UserID& owner, const std::string& chain,
                                 const std::string& stored_tail, const std::string& root) {
  const auto refuse = [&](const std::string& why) {
    throw ClientException(1, "AcknowledgeRestartedChain: " + why + ": nothing acknowledged",
                          kUserLoaderRefusal);
  };
  if (owner.empty()) refuse("no user named");
  std::optional<ChainType> type;
  for (const ChainType side : {ChainType::ACCOUNT, ChainType::ADN, ChainType::EMAIL}) {
    if (chain == to_string(side)) type = side;
  }
  if (!type) refuse(chain + " is not a chain a key server restarts (ACCOUNT, ADN or EMAIL)");
  const auto hashNamed = [&refuse](const std::string& hex, const std::string& what) {
    std::vector<unsigned char> hash;
    try {
      hash = hexDecode(hex);
    } catch (const std::runtime_error&) {
      refuse("the " + what + " is not hex: " + hex);
    }
    if (hash.empty()) refuse("no " + what + " named");
    return std::string(hash.begin(), hash.end());
  };
  std::string tail = hashNamed(stored_tail, "stored tail");
  std::string restarted = hashNamed(root, "root");
  if (!gctx.RestartsAcknowledged().Acknowledge(owner, *type, std::move(tail),
                                               std::move(restarted))) {
    refuse("each of the " + std::to_string(AcknowledgedRestarts::kTailsPerChain) +
           " acknowledgements held for this chain is being taken by a load under way; acknowledge "
           "again once it ended");
  }
}

}  // namespace jexobase
