#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/chain_type.h"
#include "core/ordered_mutex.h"

namespace jexobase {

namespace db {
class Conn;
}
namespace user_sigchain {
class State;
}

// Which stored user records attach which side chain, kept in memory beside
// the records of one database connection (its annex), so that a look-up of
// a chain's witnesses reads the records of that chain's members and not
// those of every user on the device. Nothing new is stored in the file. It
// is built by one read of every record at first use and kept in step by a
// log of the record keys written since, each key once: TEMP triggers on the
// records' table fill it for every write on the connection, whoever makes it
// (a record stored, set aside, deleted or damaged in place), so no writer
// has to tell the index. A commit by another connection to the same file, seen by
// PRAGMA data_version, rebuilds it; so does any rollback on the connection,
// which drops the annex.
class StoredRecordIndex {
 public:
  using Chain = std::pair<ChainType, std::string>;
  // What one record key holds, as far as the index cares.
  struct Entry {
    std::set<Chain> attaches;
    // The record does not parse, is another user's, or was set aside: it
    // may attach any chain.
    bool suspect = false;

    // The side chains a record that parses attaches.
    static Entry Of(const user_sigchain::State& record);
  };
  // The records' table, key prefix, and how to list and read them.
  struct Records {
    std::string table;
    std::string prefix;
    std::function<std::vector<std::string>()> all_keys;
    // Reads the record under `key` afresh: nothing when it holds none.
    std::function<std::optional<Entry>(const std::string& key)> read;
  };

  // Brings the index in step, then gives the keys whose records attach
  // `chain` or are suspect, in key order. Database errors pass through and
  // leave the index to be rebuilt. The caller holds the user records and
  // owns the connection, which come before the index's lock.
  std::vector<std::string> KeysToRead(const db::Conn& conn, const Records& records,
                                      const Chain& chain);

 private:
  void rebuild(const db::Conn& conn, const Records& records);
  void takeInChanges(const db::Conn& conn, const Records& records);
  void set(const std::string& key, std::optional<Entry> entry);

  // Taken with the user records and the connection held.
  OrderedMutex mutex_{LockRank::kStoredRecordIndex};
  bool built_ = false;
  uint64_t data_version_ = 0;
  std::map<std::string, Entry> entries_;
  std::map<Chain, std::set<std::string>> attaching_;
  std::set<std::string> suspects_;
};

}  // namespace jexobase
