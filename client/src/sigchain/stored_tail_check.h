#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/user_id.h"
#include "core/chain_type.h"
#include "core/ordered_mutex.h"
#include "runtime/db/busy_time_out.h"
#include "sigchain/sigchain_storage.h"

namespace jexobase {

class Context;
class GlobalContext;
class SigchainStorage;

namespace sigchain_utils {
class IChainState;
}
namespace user_sigchain {
class State;
}

// The floor of every chain this device verified, in one place. The tail
// stored for a chain is the floor of every later answer for it; a tail
// record that cannot be read (a database that fails to read) refuses as a
// tail would, until it reads. A chain has a second witness: the verified
// record of its owner (the user whose load verified it), which holds the
// user chain and attaches the account, ADN and e-mail chains. The floor is
// the higher of the two, and neither lowers what the other proves verified:
// - a tail the record holds gives way to the record's tail;
// - a tail record whose bytes still name the record's tail (a few bits
//   flipped, cut short) is rebuilt from it, its old bytes kept under the
//   tail's key + ".unreadable";
// - a tail the record does not hold stays the floor: the record may lag;
//   but another chain's tail, copied there (that chain's verified record
//   holds it, no record of this chain does), names no tail of this chain;
// - a tail record that names no tail is rebuilt from the user's record,
//   which a load stores before the tail and so is never behind what a load
//   stored (the links this device posted since, store_posted_tail, are
//   lost with such a record); a side
//   chain's record may be behind (another member of the account moved the
//   tail), so its witness is the most advanced chain any verified record on
//   this device attaches: the answer is refused, and one that holds that
//   chain's tail, in a load every other check passed, rebuilds the tail
//   record from its own tail, so the loss costs one load, no answer below
//   any stored record is ever taken, and none a check refuses is stored.
//   A user record that does not read, or was set aside, may attach the
//   chain past every record that reads: then only an answer past the most
//   advanced of those rebuilds the tail record.
//   With no record it stays unknown and refuses; with records that attach
//   forks of the chain (neither holds the other's tail) too, for no answer
//   holds both.
// A chain in hand that holds the link a damaged tail record still names is
// at or past its floor, whatever the witnesses say: it passes, and the record
// is rebuilt with that link, the old bytes kept aside. So a record that no
// witness can rebuild recovers with the first answer that reaches that link,
// whoever's load it is, and holds what its own database stored.
//
// A repair is made under the lock every load of the chain waits for, so it
// never waits for another process's lock of the file: over a busy file it
// is left for a later load, and the floor it would have written holds this
// load all the same.
//
// Every refusal is ClientException 1/120, "check_and_store_tail: Stored
// tail: <hex> not found on current chain: <type>" (for an account, ADN or
// e-mail chain in hand followed by how the host acknowledges a restart, or
// by why the one it acknowledged was not taken) or
// "...Stored tail unknown for chain: <type>: <why>", and leaves the floor in
// place (but for the repairs above and a restart the host acknowledged, see
// acknowledge_restarted_chain), so every later load below it fails the same
// way. A chain without identifier is neither checked nor stored.
//
// A shadow's context holds no floor of its own for a chain it has not loaded
// yet: its floor witness (GlobalContext::FloorWitness), at the same key
// server, stands for this device. The floor the witness's database holds,
// by the rule above over that database (every member's record there once a
// side chain's tail is lost), is looked up and held as the witness's own
// load does it, repairs and rebuilds of its tail records included, so a
// damaged record there recovers even for a user the witness never loads
// again; nothing else is stored there (an owner's record there that does
// not read is unknown, and refuses). Every check, commit and "no chain"
// verdict below holds the chain to it first, then to the context's own
// floor: the stricter of the two holds. The witness file's lock is taken
// before the context's own, and the witness's loads never take a shadow's.
//
// Users of one account load in parallel and verify the same account chain:
// the reads, the checks and the writes run under one lock of the database
// file, shared by every connection of the process to it, so an older answer
// never overwrites a newer tail. Loads from other files never wait for it.

struct OwnerRecord;
class FloorWitnessTails;

// The checks alone, storing nothing, of the chains of one load: each chain
// below its floor is refused as a rollback before any other verdict on it
// (a check of the user chain against the account chain it names, say).
// `owner` is the user whose chain and side chains they are; their record is
// read once, when the checks begin. The commit checks every chain again
// against the record as it then stands. A side chain whose tail record is
// lost past the records attaching it, and that would rebuild it, passes
// where a commit follows (`kLeftToTheCommit`: a user's, or CommitRebuilds),
// which rebuilds it only once every other check passed; without one it is
// refused.
class StoredTailChecks {
 public:
  enum class LostTails { kRefused, kLeftToTheCommit };
  StoredTailChecks(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                   const UserID& owner, LostTails lost_tails = LostTails::kRefused);
  ~StoredTailChecks();
  StoredTailChecks(const StoredTailChecks&) = delete;
  StoredTailChecks& operator=(const StoredTailChecks&) = delete;

  void Check(const sigchain_utils::IChainState& state) const;
  // The commit of a caller that stores no user (a first root's post), once
  // every check of its own passed: `chains` are checked again, and the
  // tail records lost past their witnesses that they would rebuild are
  // rebuilt, refusing as a user's commit does.
  void CommitRebuilds(const std::vector<const sigchain_utils::IChainState*>& chains) const;

 private:
  const std::shared_ptr<Context> ctx_;
  const SigchainStorage& storage_;
  const UserID owner_;
  const LostTails lost_tails_;
  std::unique_ptr<const OwnerRecord> record_;
};

// The commit of a user just verified with the side chains (account, ADN,
// e-mail) its load verified. It reads the user's record once, when it
// begins, and holds the file's lock from that read to the store, so
// what the load takes from the record (secrets a load from scratch carries
// over) and what the chains are held against are the record as it stands
// when the new one replaces it. `Store` holds every chain to its floor (a
// refusal writes nothing but a repair; a tail record lost past the records
// attaching its chain is rebuilt from the chain in hand only once every
// chain passed, and the commit is refused), takes the restarts the host
// acknowledged that those checks let through only once all of them passed
// (a commit refused takes none), then stores every side chain's
// tail the tail record does not hold already, the user's record and the
// user chain's tail, in that order and in one commit of the database that
// the tail reads join, and ends the commit. A write that fails leaves those
// before it: side tails ahead of the record, or the record ahead of the user
// tail, each a floor that refuses only rollbacks; never a record that
// attaches a side chain past its tail. A chain without
// identifier is neither checked nor stored. Nothing between the start and
// `Store` may load a user or check a tail.
class VerifiedUserCommit {
 public:
  VerifiedUserCommit(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                     const UserID& uid);
  ~VerifiedUserCommit();
  VerifiedUserCommit(const VerifiedUserCommit&) = delete;
  VerifiedUserCommit& operator=(const VerifiedUserCommit&) = delete;

  // The user's verified record as read: nothing when there is none (or it
  // is another user's); a record the database failed to read throws what
  // the read threw.
  const user_sigchain::State* StoredRecord() const;

  void Store(const user_sigchain::State& state,
             const std::vector<const sigchain_utils::IChainState*>& sides);

 private:
  // The commit's write lock of the file, taken under the lock without
  // waiting: while another connection holds the file, the lock is let go
  // for each step of the busy time-out, so no load of the file's users waits
  // behind this one, and the record is read again after: one another commit
  // replaced meanwhile refuses this commit, unless it is `state`, the one
  // this commit stores. The time-out spent (`busy`, which that read draws on
  // too) refuses it, as a write would fail.
  std::unique_ptr<SigchainStorage::WriteBatch> beginWritesLocked(const user_sigchain::State& state,
                                                                 db::BusyWait& busy);

  const std::shared_ptr<Context> ctx_;
  const SigchainStorage& storage_;
  const UserID uid_;
  // Taken before lock_, released once the chains are held to its floor.
  std::unique_ptr<const FloorWitnessTails> witness_;
  OrderedLock lock_;
  std::unique_ptr<const OwnerRecord> record_;
};

// Whether this device holds a floor for the chain `type`/`iden` (a tail, or
// one it cannot read, which refuses as a tail would), in the context's
// database or its floor witness's. `owner` is as for StoredTailChecks; with
// none, a side chain whose tail record is lost is held to every verified
// record that attaches it.
bool has_stored_floor(const std::shared_ptr<Context>& ctx, const SigchainStorage& storage,
                      ChainType type, const std::string& iden, const UserID& owner);

// The verdict "the key server has no such chain" (an empty chain from the
// root, or its error for an unknown user) over the chain's floor: with a
// floor, or one unknown, it is the rollback refusal, thrown here; with none
// it returns and the caller gives its own verdict.
void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, ChainType type,
                                      const std::string& iden, const UserID& owner);
// The same for a user's chain.
void refuse_no_chain_over_stored_tail(const std::shared_ptr<Context>& ctx,
                                      const SigchainStorage& storage, const UserID& uid);

// The floor of the own user chain once the key server accepted `posted`,
// the link this device made one past `before` (the chain as this device
// held it when it made the link): stored as the chain's tail, before the
// post is reported done and under the lock every load's check and commit
// of the chain takes, so that a load that fetched the chain before the post
// is held to the link and never stores an older tail over it. The tail
// record is ahead of the user's record until the next load stores it, and
// holds where the chain stands across a restart, whatever the key server
// serves next. A floor `before` does not hold (the link was made below what
// this device verified) stays as it is: the rollback refusal is thrown. A
// floor that cannot be read or written (the database failing, or locked by
// another process past the busy time-out) is logged and leaves the post
// done: the link is on the chain, and it is held as the chain's floor in
// memory, beside the file's stored tails, which every check, commit and "no
// chain" verdict of the chain consults, until the tail record or the user's
// verified record holds it. Each of those look-ups stores it as the tail as
// soon as the file takes the write (over a tail record it is known to be
// past, never waiting for another connection's lock; a tail the file holds
// that it is not known to be past, another connection's, stays a floor
// beside it, and an answer must hold both), and every context
// stores it so before it lets go of a connection of the file
// (db::UnstoredWrites): a stop, a sign-out or a connection given back keeps
// it once the file takes writes again. Only a process that ends while the
// file still refuses it loses it: the restart holds the chain to the tail
// record as it was.
void store_posted_tail(const std::shared_ptr<Context>& ctx, GlobalContext* gctx,
                       const user_sigchain::State& before, const raradiver::v1::LinkHash& posted);

// How many links posted to the chains of the storage's file are held in
// memory as their floors, the file having refused them (store_posted_tail):
// what long runs count back to where it started.
std::size_t posts_held_in_memory(const SigchainStorage& storage);

// The host's acknowledgement that the key server restarted the side chain
// `chain` ("ACCOUNT", "ADN" or "EMAIL") of `owner` from the new root `root`
// over the tail this device stored, `stored_tail`, both in hex as the
// refusal names them. Reads no database: it only records the
// acknowledgement in memory on `gctx` (the floor witness of its shadows),
// beside those of that chain over other tails; one over the same tail is
// the same acknowledgement, naming `root` from now on. While a floor of
// that chain of `owner` is still that tail, a load of `owner` in `gctx`'s
// context or in one `gctx` is the floor witness of takes the chain from
// `root` (no other: a key server swapping roots, or serving again a chain
// an earlier restart left, is refused) once no verified record there holds,
// or may hold, that root and a verified record there that reads holds that
// tail (none
// does: one that cannot be read, was set aside or is another user's, or the
// owner's gone or stored without the chain, may hold it), and stores its tail
// as the new floor, which leaves the acknowledgement inert there; nothing
// else changes. The acknowledgement is of one restart: the chain taken
// under it fixes the root every later take, in any of those contexts, must
// start from, until the host acknowledges that root as a tail restarted to
// another. A chain refused over an acknowledged tail says why it was not
// taken. Throws ClientException 1/120, acknowledging nothing, for an empty
// user, a chain no key server restarts (the user chain among them) or a
// tail or root that is empty or not hex.
void acknowledge_restarted_chain(GlobalContext& gctx, const UserID& owner, const std::string& chain,
                                 const std::string& stored_tail, const std::string& root);

}  // namespace jexobase
