#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api/bulletin_board_item.h"
#include "api/i_bulletin_board_listener.h"
#include "api/meeting_participant.h"
#include "support/meeting_hub.h"
#include "support/spoiled_value.h"

namespace jexobase::testing {

// A hostile participant's seat at the hub, and the store it writes through:
// it records every meeting value and board post the hub carried to it, and
// every item the host carried to anybody (the leader's seed boxes
// included), and writes, replays, forges or deletes them at moments the
// test chooses or at random from a seed, through leader changes. Its writes
// are stored and echoed to all as anybody's are. Test thread only.
class HostileHubSeat : public IBulletinBoardListener {
 public:
  // "mallory", a participant no genuine host names.
  static MeetingParticipant Mallory();

  explicit HostileHubSeat(MeetingHub& hub, MeetingParticipant me = Mallory());
  ~HostileHubSeat() override;
  HostileHubSeat(HostileHubSeat const&) = delete;
  HostileHubSeat& operator=(HostileHubSeat const&) = delete;

  // Takes what the hub carried since the last call into the record.
  void Listen();
  // Every value of `key` seen so far, oldest first, as stored (version byte
  // included); the keys seen that start with `prefix`.
  std::vector<std::vector<std::uint8_t>> Seen(std::string const& key);
  std::vector<std::string> SeenKeys(std::string const& prefix);

  void Store(std::string const& key, std::vector<std::uint8_t> const& raw);
  void Delete(std::string const& key);
  // What the store holds under `key`, if anything, stored over as `how`
  // spoils it (deleted, when it names no value).
  void Spoil(std::string const& key, SpoiledValue const& how);
  // The stored heartbeat one step on, signed by nobody; false when none is
  // stored.
  bool ForgeHeartbeat();

  // Runs `action` once, just before the next write of `key` by participant
  // `writer`'s host reaches the store.
  void BeforeWrite(std::size_t writer, std::string const& key, std::function<void()> action);

  // Carries `author`'s latest key pack mapping again and, `with_key_pack`,
  // first stores the key pack it names again as last seen (after the leader
  // purged it, say); false when the seat saw no mapping of `author`.
  bool ReplayMappingOf(MeetingParticipant const& author, bool with_key_pack);
  // Posts `author`'s latest key pack mapping, as is, in the name of `as`:
  // the board names whoever the host says posted; false when the seat saw
  // no mapping of `author`.
  bool PostMappingOfAs(MeetingParticipant const& author, MeetingParticipant const& as);
  // Posts `count` mappings in the name of `as`, each naming `author`'s
  // latest key pack and each distinct in its spare bytes: a flood of items
  // that all fail as `as`'s own. False when the seat saw no mapping of
  // `author`.
  bool PostDistinctMappingsOfAs(MeetingParticipant const& author, MeetingParticipant const& as,
                                int count);

  // Carries the `count` oldest seed boxes the host carried to `target` so
  // far (all, by default) to it again, oldest first; how many.
  std::size_t ReplaySeedBoxesTo(MeetingParticipant const& target,
                                std::size_t count = static_cast<std::size_t>(-1));

  // Posts `target` `count` seed boxes in its own name, `size` bytes each,
  // that open for nobody: what any participant can send anybody.
  void PostOwnSeedBoxesTo(MeetingParticipant const& target, std::size_t count,
                          std::size_t size = 72);

  // One step at random: "hb" forged, replayed or deleted, a link or a
  // mapping replayed, a seed box carried again, a value the keying reads
  // unsigned rewritten ("mkg" replayed or naming a key ahead, a
  // participant's challenge overwritten or replayed, "ff" replayed or
  // garbled), or a stored value the keying reads spoiled as Spoil does.
  // Says what it did.
  std::string ActAtRandom(std::mt19937& rng);

  int OnBulletinBoardPost(BulletinBoardItem const& item) override;
  void OnMeetingValueChanged(std::string const& key,
                             std::vector<std::uint8_t> const& value) override;

  MeetingParticipant const me;

 private:
  struct Trigger {
    MeetingParticipant writer;
    std::string key;
    std::function<void()> action;
  };
  void beforeWrite(MeetingParticipant const& writer, std::string const& key);
  // The unsigned values of the keying, rewritten at random.
  std::string rewriteLatestGeneration(std::mt19937& rng);
  std::string rewriteChallenge(std::mt19937& rng);
  std::string rewriteFeatureFlags(std::mt19937& rng);
  // "hb", "mkg", "ff", a link, a key pack or a challenge, as stored, spoiled
  // one of the ways SpoiledValues() names.
  std::string spoilValue(std::mt19937& rng);
  // The latest key pack mapping of `author` the seat saw, if any.
  BulletinBoardItem const* latestMappingOf(MeetingParticipant const& author);
  // Every seed box the host carried so far, each once.
  std::vector<FakeMeetingApp::DirectPost> seedBoxes() const;

  MeetingHub& hub_;
  HubMeetingApp app_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> values_;
  std::vector<BulletinBoardItem> posts_;
  std::vector<Trigger> triggers_;
};

}  // namespace jexobase::testing
