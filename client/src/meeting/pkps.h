#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "client/identity_announcement.pb.h"
#include "client/meeting.pb.h"
#include "core/labeling_logger.h"
#include "meeting/pkp.h"
#include "meeting/pkp_verifier.h"
#include "meeting/pkp_verify_mode.h"
#include "runtime/contextified.h"

namespace jexobase {

class Context;
class GlobalContext;
class IJexoMeetingApp;

// A meeting's cache of verified participant key packs, by key-pack hash and
// by participant. What it lacks it fetches from the meeting values (and a
// participant's hash from the bulletin board), verifies, and keeps for the
// meeting's life: entries are never replaced or removed, so a returned
// reference stays valid as long as the cache. The one mutex is held only
// for reading and writing the maps, never while fetching or verifying: two
// threads missing the same pack both fetch it, and the first store wins.
//
// Each entry remembers how it was verified. A request that needs full
// verification and finds an entry stored with signatures skipped runs the
// skipped checks first; if they fail, that caller gets the error and the
// entry stays as it was.
class ParticipantKeyPacks : public Contextified, public LabelingLogger {
 public:
  using PKP = jexobase::PKP;
  using Hash = PKP::Hash;

  // The longest wait for key-pack meeting values to appear.
  static constexpr std::chrono::nanoseconds poll_for_meeting_value_timeout{4'000'000'000};

  // `app` is not owned and outlives the cache.
  ParticipantKeyPacks(GlobalContext* gctx, IJexoMeetingApp* app, const MeetingDesc& meeting,
                      const MeetingParticipant& self);
  ~ParticipantKeyPacks() override;
  ParticipantKeyPacks(const ParticipantKeyPacks&) = delete;
  ParticipantKeyPacks& operator=(const ParticipantKeyPacks&) = delete;

  // The key-pack hash: the WOOF digest of fields 1 to 5 only, so the annex
  // and its digest do not change it.
  static Hash MakeHash(const client::ParticipantKeyPackP2& key_pack);

  // A key pack seen in the meeting values: verified against its own hash and
  // stored under the participant it names.
  void IncomingPKPData(const std::shared_ptr<Context>& ctx,
                       const client::ParticipantKeyPackP2& key_pack, PKPVerifyMode mode);
  // A "pkp" mapping item posted by `author`: its key pack, fully verified
  // for that author. An author who announced another hash before gets
  // InternalError 1/47 and the cache is left as it was. Only the meeting's
  // first mapped key pack that cannot be had is polled for; later ones, the
  // same author's included, are read once, and a pack that one read misses
  // gets ClientException 2/48. A read the host fails gets HostReadFailed,
  // here and wherever a pack is fetched.
  const PKP& IncomingPKPMapping(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& author,
                                const client::ParticipantKeyPackMapping& mapping);
  // Records of known participants' hashes, in input order; each also enters
  // the participant map (InternalError 1/47 for a participant with another
  // hash, the records before it having been entered).
  std::vector<PKP> IncomingPKPHashes(const std::shared_ptr<Context>& ctx,
                                     const std::vector<Hash>& hashes, PKPVerifyMode mode);
  PKP IncomingPKPHash(const std::shared_ptr<Context>& ctx, const Hash& hash, PKPVerifyMode mode);
  // InternalError 1/47 unless every record's participant can enter the
  // participant map with the record's hash: none mapped to another hash,
  // and no two records naming one participant with different hashes. The
  // map is left as it was.
  void RequireMappable(const std::vector<PKP>& records);
  // Enters each record's participant into the participant map, keeping the
  // hash of one mapped already: for records RequireMappable accepted.
  void MapParticipants(const std::vector<PKP>& records);
  // Records by hash, in input order (a hash given twice gives its record
  // twice); the missing ones are fetched with one poll. A failure of any of
  // them ends the call and stores nothing of it.
  std::vector<PKP> GetWithPKPHashes(const std::shared_ptr<Context>& ctx,
                                    const std::vector<Hash>& hashes, PKPVerifyMode mode);
  PKP GetWithPKPHash(const std::shared_ptr<Context>& ctx, const Hash& hash, PKPVerifyMode mode);
  // ClientException 2/48 unless the cache holds the key pack of `hash`: for
  // a caller that holds a lock and so must not wait for the host.
  void RequireCached(const Hash& hash);
  // The fully verified record of `participant`, through its mapping item
  // when it is not cached yet.
  const PKP& GetForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                      const MeetingParticipant& participant);
  // The same from the cache alone, ClientException 2/48 when it is not
  // there: for a caller that holds a lock and so must not wait for the host.
  const PKP& GetCachedForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& participant);
  // The fully verified record of the one key pack `participant` mapped,
  // from the cache, or null.
  const PKP* FindForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& participant);

 private:
  struct Entry {
    PKP pkp;
    client::ParticipantKeyPackP2 key_pack;
    PKPVerifyMode mode;
  };
  struct Verified {
    PKP pkp;
    client::ParticipantKeyPackP2 key_pack;
  };

  std::string getFromBoard(const std::shared_ptr<Context>& ctx, const std::string& category,
                           const MeetingParticipant& participant);
  Hash getPKPHashForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& participant);
  // Polls for the values for at most `timeout`; 0 reads once, without
  // waiting, and a value missing gets ClientException 2/48.
  client::ParticipantKeyPackP2 getPKP(const std::shared_ptr<Context>& ctx, const Hash& hash,
                                      std::chrono::nanoseconds timeout);
  std::vector<client::ParticipantKeyPackP2> getPKPs(const std::shared_ptr<Context>& ctx,
                                                    const std::vector<Hash>& hashes,
                                                    std::chrono::nanoseconds timeout);
  // With `remember_missing` (a mapping's key pack), the fetch polls only
  // while no mapped key pack of the meeting has failed to come in a poll.
  Verified fetchAndVerify(const std::shared_ptr<Context>& ctx, const Hash& hash,
                          const MeetingParticipant& check_mp, bool remember_missing);

  // With the mutex held: the entry of `hash` or null.
  Entry* findLocked(const Hash& hash);
  // With the mutex held; each map keeps what it had.
  Entry& storeLocked(Verified verified, PKPVerifyMode mode, bool map_participant);
  // The stored record of `entry` for a caller that asks for `mode`: an entry
  // stored with signatures skipped is first fully verified for a caller that
  // needs that. Without the mutex.
  const PKP& serve(const std::shared_ptr<Context>& ctx, Entry& entry, PKPVerifyMode mode);

  IJexoMeetingApp* const app_;
  const MeetingDesc meeting_;
  const MeetingParticipant self_;
  const ParticipantKeyPackVerifier verifier_;

  std::mutex mutex_;
  std::map<MeetingParticipant::MapKey, Hash> participants_;
  // Whether a mapped key pack was polled for in vain: a meeting's worker
  // waits once for bogus mappings, however many authors post them.
  bool mapping_poll_failed_ = false;
  std::map<Hash, Entry> packs_;
};

}  // namespace jexobase
