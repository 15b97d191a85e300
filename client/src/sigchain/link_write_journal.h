#pragma once

// The undo record of one user-chain link's writes. A refused link must leave
// the state as it was; copying the whole state before every link to put it
// back made verifying a chain of n device links cost work of the order of
// n squared. The journal saves only what the link touches: the fields of
// fixed size at the start, and each collection entry before its first write.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "client/sigchains.pb.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/user_chain_index.h"

namespace jexobase::user_sigchain {

// Every write of a link to the state's collections goes through the journal,
// which keeps the state's index in step with the devices it writes and puts
// both back together; the fields of fixed size, and appends to the lists,
// may be written on the state directly (an appended generation is entered
// in the index by its writer). The link-hash maps of the chain's generic part need no
// call: the one link's entries in them are found again by its seqno and tail.
// Not for the seeds or the escrow devices' keys, which no link writes.
class LinkWriteJournal {
 public:
  LinkWriteJournal(client::UserChainState& state, UserChainIndex& index);
  ~LinkWriteJournal();

  LinkWriteJournal(const LinkWriteJournal&) = delete;
  LinkWriteJournal& operator=(const LinkWriteJournal&) = delete;

  // The state itself, for its fields of fixed size and appends to its lists.
  client::UserChainState& state() const { return state_; }

  void PutDevice(std::uint64_t key, client::UserSigchainDeviceEntry entry);
  // The device under `key` signs with `keys` from `time` on; its current
  // keys join its expired ones. Saves only what a rotation changes, not the
  // keys the device had before: each rotation costs the same however many
  // came before it.
  void RotateDeviceKeys(std::uint64_t key, const raradiver::v1::KeyBag& keys,
                        const raradiver::v1::UTCTime& time);
  // Every device whose approval class is above `approval_class` gets it.
  void LowerApprovalClasses(std::uint64_t approval_class);
  void PutDeviceNameVersion(const std::string& name, const raradiver::v1::Version& version);
  // Every generation readable up to `lowest` or beyond becomes readable up
  // to `to`.
  void WidenPukAccess(std::uint64_t lowest, std::uint64_t to);

  // Puts the state back as it was when the journal was made. Once only.
  void Undo();

 private:
  // The entry under `key`, saved before its first write; made when absent.
  client::UserSigchainDeviceEntry& device(std::uint64_t key);

  client::UserChainState& state_;
  UserChainIndex& index_;
  // The state without its collections.
  client::UserChainState fixed_;
  bool had_next_link_hash_;
  int puks_size_;
  int email_history_size_;
  // The entries before their first write; none when the key was absent.
  std::map<std::uint64_t, std::optional<client::UserSigchainDeviceEntry>> devices_;
  // The entries of rotated devices before their first rotation, without
  // their expired keys, and how many of those they had.
  std::map<std::uint64_t, std::pair<client::UserSigchainDeviceEntry, int>> rotated_;
  std::map<std::string, std::optional<raradiver::v1::Version>> name_versions_;
};

}  // namespace jexobase::user_sigchain
