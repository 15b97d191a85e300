#pragma once

// Follower C of the meeting that leader B of an LplLeaderEnv leads: C's
// runner reads, from the same host, the chain links and heartbeats that B's
// real broadcast writes (or that a test stores), with a key-pack cache of
// its own. C's worker takes up no work itself: every chain operation is the
// test's own, run on a worker with C's runner lock held while the host's
// Heartbeat is pumped.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_participant.h"
#include "api/participant_info_user.h"
#include "client/meeting.pb.h"
#include "core/context.h"
#include "meeting/lpl.h"
#include "meeting/lpl_leader_env.h"
#include "meeting/lpl_runner_env.h"
#include "meeting/pkps.h"
#include "support/recording_meeting_finder.h"
#include "support/recording_self_identity_callback.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

class LplChainEnv {
 public:
  explicit LplChainEnv(MeetingType type = MeetingType::MASTER);
  ~LplChainEnv();

  // C as it was when it joined: a runner and a key-pack cache of its own in
  // place of the ones it had, nothing applied and no heartbeat seen.
  void NewReader();
  // Ends C's runner, its threads and its cache; NewReader makes the next.
  void EndReader();

  // B publishes each batch of participants as one more link of its chain;
  // the links' hashes, oldest first.
  std::vector<std::string> Publish(const std::vector<std::vector<ParticipantInfoUser>>& batches);
  // Stores the link as the leader writes it: the zlib stream of the
  // serialised link under linkKey(hash). Returns the hash: by default the
  // link's own (the lower-case hex SHA-256 of its state's WOOF encoding).
  std::string StoreLink(const client::LPLChainLink& link);
  void StoreLinkAs(const std::string& hash, const client::LPLChainLink& link);
  // Stores the bytes with the meeting-value version byte in front.
  void StoreValue(const std::string& key, const std::vector<std::uint8_t>& bytes);
  // Stores as StoreValue does, in no log and told to no listener (B's
  // setter hears nothing of it).
  void PutValue(const std::string& key, const std::vector<std::uint8_t>& bytes);
  void StoreHeartbeat(const client::LPLHeartbeat& heartbeat);
  // Whether C's participant-information sender has told the host of
  // `participant`, or holds it to tell: the sender looks a verified identity
  // up there and logs what it found.
  bool SenderHolds(const MeetingParticipant& participant);
  // How often C's host was asked for the value of `key`.
  int Reads(const std::string& key) const;

  // op(lock) on a worker with C's runner lock held, while the host is
  // pumped; its failure is rethrown here. Fails the test when op leaves
  // without the lock held again.
  void OnReader(const std::function<void(std::unique_lock<std::mutex>&)>& op);
  // OnReader on the calling thread, with the host answering C's reads in
  // place (InPlaceReadsAdapter), and then one Heartbeat for what op queued:
  // for work that waits for the host only to read, and reads it many times
  // over.
  void OnReaderHere(const std::function<void(std::unique_lock<std::mutex>&)>& op);
  // C's walk from `tail`, newest first.
  lpl::ChainLinks Walk(const std::string& tail);
  // C's chain update from `tail` onto `state` and `uids`, the leader B; the
  // departures it finds are not recorded.
  lpl::ChainLinks Apply(const std::string& tail, lpl::State& state,
                        lpl::State::UIDByParticipant& uids);
  client::LPLHeartbeat LastHeartbeatForBootstrap();
  // C's key packs of `links`, resolved in C's mode with the lock released,
  // as the chain update resolves them.
  void Prepopulate(const lpl::ChainLinks& links);

  LplLeaderEnv le;
  RecordingMeetingFinder finder;
  RecordingHeartbeatListener listener;
  RecordingSelfIdentityCallback self_identity;
  DeviceKey device_c = DeviceKey::KeyGen();
  const std::shared_ptr<Context> ctx = Context::NewWorkerThreadContext(Context::JB_MEETING);
  const MeetingType type;
  std::unique_ptr<ParticipantKeyPacks> pkps;
  // C's media crypto: the keys C's list releases once a heartbeat announces
  // them.
  std::shared_ptr<RecordingMediaCrypto> media_crypto_c = std::make_shared<RecordingMediaCrypto>();
  std::unique_ptr<OpenRunner> reader;

 private:
  // op(lock) with C's runner lock held; fails the test when op leaves
  // without it.
  void withReaderLock(const std::function<void(std::unique_lock<std::mutex>&)>& op);
};

}  // namespace jexobase::testing
