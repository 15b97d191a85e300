#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/group_id.h"
#include "api/user_id.h"
#include "core/chain_type.h"
#include "core/labeling_logger.h"
#include "core/ordered_mutex.h"
#include "raradiver/v1/types.pb.h"
#include "runtime/contextified.h"
#include "runtime/db/write_batch.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

class Context;
class GlobalContext;

// The user loader's records in the user's encrypted database: the last
// verified state of each loaded user's chain, the tail of every verified
// chain and the group of an e-mail address. Each value is a schema byte and
// a payload; a value of another schema byte, or an empty one, reads as
// absent. A user record that cannot be read is never erased or overwritten:
// it may hold escrowed device keys that open only while the chain stays
// where it was, so it is first moved to its key + ".unreadable". A tail is
// the floor of its chain: one that cannot be read is kept and never reads
// as absent; a repair moves it to its key + ".unreadable" likewise. What is
// set aside is never overwritten: a later value set aside that differs from
// every earlier one goes to key + ".<n>.unreadable", n = 2, 3, ..., the first
// name that holds nothing.
//
// No state between calls; database errors pass through as db::Error.
class SigchainStorage : public Contextified, public LabelingLogger {
 public:
  // Creates both tables when missing; the context's logger and database
  // connection must be set.
  explicit SigchainStorage(GlobalContext* gctx);
  ~SigchainStorage() override;

  SigchainStorage(const SigchainStorage&) = delete;
  SigchainStorage& operator=(const SigchainStorage&) = delete;

  // One commit for a sequence of writes to this storage (db::WriteBatch).
  // The user records are held for the batch's length and taken before the
  // connection it owns: a fetch holds them across its statements, so taking
  // them after the connection could leave each thread waiting for the other.
  class WriteBatch {
   public:
    explicit WriteBatch(
        const SigchainStorage& storage,
        db::WriteBatch::Waiting waiting = db::WriteBatch::Waiting::kUpToTheBusyTimeOut);
    void Commit() { writes_.Commit(); }
    void OnCommitted(std::function<void()> then) { writes_.OnCommitted(std::move(then)); }

   private:
    OrderedLock records_;
    db::WriteBatch writes_;
  };

  // What a store of a user knows of the record it replaces.
  enum class Replacing {
    // Nothing: it reads the record first, and sets one it cannot read aside.
    kUnread,
    // The caller read it as a record this build parses, and no store of it
    // can have run since.
    kARecordThatParsed,
  };
  // A state that cannot be serialised throws ClientException 1/36.
  void StoreUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                 const user_sigchain::State& state, Replacing replacing = Replacing::kUnread) const;
  // False, *out unchanged, on a miss or an unreadable record.
  bool FetchUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                 user_sigchain::State* out) const;
  // Calls `each` with every stored user and the state its record holds, in
  // user order, and `unreadable` (when given) with every user whose record
  // does not parse or holds another schema byte, and with the user of every
  // record set aside. Only reads: a record that cannot be read is left where
  // it lies; what is set aside is never passed to `each`.
  void ForEachStoredUser(
      const std::shared_ptr<Context>& ctx,
      const std::function<void(const UserID&, const user_sigchain::State&)>& each,
      const std::function<void(const UserID&)>& unreadable = nullptr) const;
  // The same over the records that attach the side chain `type`/`iden` and
  // those that may attach any (that do not parse, are another user's, or
  // were set aside): what ForEachStoredUser tells of that chain, reading
  // only those records, through an index of them kept beside the records.
  void ForEachStoredUserAttaching(
      const std::shared_ptr<Context>& ctx, const ChainType& type, const std::string& iden,
      const std::function<void(const UserID&, const user_sigchain::State&)>& each,
      const std::function<void(const UserID&)>& unreadable = nullptr) const;

  // An empty iden throws ClientException 1/152 and touches nothing. A chain
  // type outside the signed 32-bit range throws gsl::narrowing_error.
  void StoreTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                 const std::string& iden, const raradiver::v1::LinkHash& hash) const;
  // False on a miss; a value that is empty, of another schema byte, does not
  // parse or holds no hash throws UnreadableTail and stays as it is.
  bool FetchTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                 const std::string& iden, raradiver::v1::LinkHash* out) const;
  // Stores `hash` as the tail over a record that is not to be trusted,
  // first setting what lay there aside, so that nothing a repair overwrites
  // is lost.
  void ReplaceTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                   const std::string& iden, const raradiver::v1::LinkHash& hash) const;
  // ReplaceTail for a repair a later load can make as well: it never waits
  // for another connection's lock of the file, for it runs under a lock
  // that every load of the chain waits for. False, the record as it was
  // (its old bytes perhaps kept aside already), when the file is busy.
  bool RepairTail(const std::shared_ptr<Context>& ctx, const ChainType& type,
                  const std::string& iden, const raradiver::v1::LinkHash& hash) const;
  // The one of `hashes` the tail record still names through damage, if
  // any: its bytes are those StoreTail writes for it with at most
  // kMaxFlippedTailBits bits flipped, or cut short with at least half the
  // hash left. The record of any other link differs from them in about half
  // its bits.
  static constexpr int kMaxFlippedTailBits = 8;
  std::optional<raradiver::v1::LinkHash> TailRecordNames(
      const std::shared_ptr<Context>& ctx, const ChainType& type, const std::string& iden,
      const std::vector<raradiver::v1::LinkHash>& hashes) const;

  // Whether the tail record's bytes name some link whose hash is
  // `hash_size` bytes long, by the measure of TailRecordNames. False on a
  // miss. Bytes that name none (empty, a schema byte alone, another
  // record's) were no tail of any link.
  bool TailRecordMayNameALink(const std::shared_ptr<Context>& ctx, const ChainType& type,
                              const std::string& iden, size_t hash_size) const;

  // The other chains whose tail records on this device hold, byte for byte,
  // the tail record of `type`/`iden` (records kept aside are not counted).
  // Nothing on a miss. Only reads: the record, then one query for its bytes.
  std::vector<std::pair<ChainType, std::string>> ChainsWithTheSameTailRecord(
      const std::shared_ptr<Context>& ctx, const ChainType& type, const std::string& iden) const;

  void StoreGroupForEmail(const std::shared_ptr<Context>& ctx, const std::string& email,
                          const GroupID& group) const;
  bool FetchGroupForEmail(const std::shared_ptr<Context>& ctx, const std::string& email,
                          GroupID* out) const;

 private:
  // True with the schema byte removed when it is `expected`; else logs why
  // the value is not used and leaves it as it is.
  bool stripVersion(const std::shared_ptr<Context>& ctx, const std::string& description,
                    uint8_t expected, std::vector<uint8_t>* value) const;
  // Logs at error level `text` followed by the printed description of the
  // exception being handled, as a failure of `func`.
  void logCaught(const std::shared_ptr<Context>& ctx, const std::string& func, int line,
                 const std::string& text) const;
  // Sets `value` of `key` aside in `table`, next to what earlier calls set
  // aside and once: a name that holds anything is passed over.
  void keepAside(const std::shared_ptr<Context>& ctx, const localstorage::SQLiteKVStore& table,
                 const std::string& key, const std::vector<uint8_t>& value) const;
  // Reads the user record under `key` and calls `each` with it or
  // `unreadable` with its user, as ForEachStoredUser tells of it; neither
  // when it holds nothing.
  void visitStoredRecord(
      const std::shared_ptr<Context>& ctx, const std::string& key,
      const std::function<void(const UserID&, const user_sigchain::State&)>& each,
      const std::function<void(const UserID&)>& unreadable) const;
  // Sets `value` aside, then deletes key.
  void moveAside(const std::shared_ptr<Context>& ctx, const std::string& key,
                 const std::vector<uint8_t>& value) const;

  localstorage::Permanent permanent_;
  localstorage::Cache cache_;
};

}  // namespace jexobase
