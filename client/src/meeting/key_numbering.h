#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "api/meeting_participant.h"
#include "meeting/key_span.h"
#include "meeting/seed_change.h"

namespace jexobase {

// How many keys a boxed seed may be ahead of the newest generation a leader
// signed. A leader may make a few before any follower verified a heartbeat
// of its (its take-over's and a departure's right after), and each one's
// box is to be taken at once. A list moves on only by keys a leader made,
// so a box planted this far ahead moves the numbering by at most as many
// keys per key really made: nowhere near the last.
inline constexpr std::uint32_t boxed_keys_ahead = 16;

// How many keys past the newest signed one a follower holds boxes of from
// one lead: a leader's take-over key, a departure's right after it and a
// join's or two more before a list of its is verified. Whoever holds the
// pairwise key can seal boxes of any generation within reach, each a seed
// it knows; this many at most of its lead wait for a list at a time. A lead
// takes over past every key held, so the boxes of earlier leads whose lists
// the lead changes outran wait beside these, within boxed_keys_ahead; a box
// of a key before the newest held waits beside every box past the list. A
// box refused for it is read again once a signed list names its key.
inline constexpr std::size_t boxed_keys_outstanding = 4;

// How many boxes of keys past the signed list a leader's pairwise key may
// leave unredeemed before it is taken for no more of them. A box is
// redeemed once a signed list names its key while its seed is still the
// one held; it is unredeemed once a list passes its key without naming it
// or another seed of that key replaces it. A box a list passes is let off
// when boxes run from it to the key the list names, each key right after
// the one before: a real leader's take-over key a departure's follows
// before any list, keys whose lists its host overwrote however many in a
// row, or leads taken over one after another before their lists came.
// They number nothing past the key the list names, and at most
// boxed_keys_outstanding wait for it. So is the box of the key this device
// took the lead over from: its own list names the key after it. A host
// planting boxes with that key leaves one unredeemed with each seed of a
// key it replaces. Past this many, its boxes of keys a list names are still
// taken (read again once the list names them), and no others.
inline constexpr std::size_t boxed_keys_unredeemed = 4;

// Whether a follower takes a boxed seed of generation `boxed` while the
// newest generation a leader signed is `named`, keys spanning `span`: one
// of a key that another key can follow, at most boxed_keys_ahead keys after
// `named`'s.
bool isBoxedGenerationTakeable(std::uint32_t boxed, std::uint32_t named, KeySpan span);

// How far a new leader may number its keys from: the keys a leader signed,
// the ones this device made, and those the leaders it followed were seen
// making past the newest signed one. A box names its generation unsigned
// and whoever holds the pairwise key can seal one, so each key boxed past
// the newest signed one lets the numbering on by one key, whatever
// generation it names: a box far ahead of the leader's other keys numbers
// nothing, while a list that lags the keys its leader made (its heartbeats
// overwritten) numbers none of them again. Both schemes number by it, each
// with its own span of a key.
class KeyNumbering {
 public:
  explicit KeyNumbering(KeySpan span) : span_(span) {}

  KeySpan Span() const { return span_; }
  // Whether a follower takes a box `sender` sealed of `generation` while the
  // newest generation a leader signed is `named` (or a later one a list
  // named): one isBoxedGenerationTakeable takes, of a key at or behind the
  // signed one or past it taken already; of another past it while `sender`
  // left fewer than boxed_keys_unredeemed unredeemed and fewer than
  // boxed_keys_outstanding of those it waits beside are taken.
  bool Takes(std::uint32_t generation, std::uint32_t named, const MeetingParticipant& sender) const;
  // The leader `sender` boxed this device a seed of `generation` while the
  // newest generation a leader signed was `named`, and storing it made
  // `change`.
  void Boxed(std::uint32_t generation, std::uint32_t named, const MeetingParticipant& sender,
             SeedChange change);
  // A leader's verified list named `generation`: the boxes of keys it passes
  // are redeemed or not for good. Answers who sealed the seed held of the
  // key it names, when that box was taken before any list named the key.
  std::optional<MeetingParticipant> Listed(std::uint32_t generation);
  // This device made the key of `generation` as leader; the box held of
  // the key just before it, the one it took the lead over from, counts as
  // named.
  void Made(std::uint32_t generation);
  // The host named a leader: the keys made so far are of leads that ended.
  void LeadChanged();
  // Whether this device made the key of `generation`, or a later step of
  // that key, in the lead it holds now, and made no later key since: a seed
  // held is no key made, as a box may name any generation, a key of a lead
  // gone is one no list of this lead announces, and a step of a key this
  // lead replaced is one whoever it rekeyed away derives.
  bool MadeInLead(std::uint32_t generation) const;
  // Whether this device made any key in the lead it holds now.
  bool MadeInLead() const;
  // The newest generation a key may be numbered from while the newest
  // generation a leader signed is `named`: the last generation of the
  // furthest key among the signed one moved on by one key per key boxed
  // past it, and this device's own newest.
  std::uint32_t Newest(std::uint32_t named) const;
  // Whether a value nobody signed that names `generation` may move the
  // numbering on while `named` is the newest signed: at most to Newest(named),
  // and not to the last key. Past that it would number a key no successor,
  // going on one key per box, numbers past: its own later key would then
  // be one its maker, following again, refuses the successor's list for.
  bool Reaches(std::uint32_t generation, std::uint32_t named) const;
  // Whether `held`, the newest seed held up to Newest(named), may be
  // numbered from: a seed of a key older than the signed one is a key the
  // ones who left since may hold.
  bool Numberable(std::uint32_t held, std::uint32_t named) const;
  // The newest seed a store holds that a key may be numbered from while
  // `named` is the newest signed: the one `newest_held_up_to` finds up to
  // Newest(named) when Numberable, else 0. `furthest` is where it looked.
  struct NumberableSeed {
    std::uint32_t generation;
    std::uint32_t furthest;
  };
  NumberableSeed NewestNumberable(
      std::uint32_t named,
      const std::function<std::uint32_t(std::uint32_t)>& newest_held_up_to) const;
  // The newest seed a leader may give a newcomer while `named` is the newest
  // signed: NewestNumberable's when it is of the signed key or of a later
  // one this device made in its lead, else the newest held of the signed
  // key. A later key's seed otherwise is another leader's (boxed, its lists
  // never came): no list of this lead names it, and its maker refuses the
  // box as its own and this lead's lists as behind it.
  NumberableSeed NewestGivable(
      std::uint32_t named,
      const std::function<std::uint32_t(std::uint32_t)>& newest_held_up_to) const;

 private:
  // A box taken of a key past the list when it came.
  struct BoxedKey {
    MeetingParticipant sender;
    // A list named its key since, the box's seed still held.
    bool named = false;
  };
  using BoxedKeys = std::map<std::uint32_t, BoxedKey>;
  // The first generation of the newest key a list named, settling the boxes
  // of the keys before it.
  std::uint32_t settleLocked(std::uint32_t named);
  // The run of boxes of the keys just before the signed one waits for the
  // signed one's box, which `sender` sealed: each is judged by it.
  void settleBeforeLocked(std::uint32_t signed_first, const MeetingParticipant& sender);
  // Erases `box`, a list having passed its key, counting it against its
  // sealer unless a list named it or it is followed; the box after it.
  BoxedKeys::iterator passLocked(BoxedKeys::iterator box, std::uint32_t signed_first,
                                 const MeetingParticipant* sealer);
  // The first of the boxes held of the keys running up to just before
  // `signed_first`, each right after the one before; the end of them when
  // none is.
  BoxedKeys::iterator runBeforeLocked(std::uint32_t signed_first);
  // Whether `box`, of a key a list passed, is let off: `sealer` sealed the
  // box of the key the list names, and boxes are held of every key from
  // `box`'s up to it. Those are keys leaders made in a row, one taking over
  // from the last or its host overwriting its lists; whoever else holds a
  // pairwise key planted nothing numbered past the list.
  bool followedLocked(BoxedKeys::const_iterator box, std::uint32_t signed_first,
                      const MeetingParticipant* sealer) const;
  // The boxes a new one of the key at `first`, past the signed one at
  // `signed_first`, waits beside for a list: past every box held, those of
  // `sender`'s own lead, since another's or a key this device made; else
  // every box past the signed key.
  std::size_t waitingLocked(std::uint32_t first, std::uint32_t signed_first,
                            const MeetingParticipant& sender) const;
  // The boxes `sender` left unredeemed, counting those of keys before
  // `signed_first` no list named.
  std::size_t unredeemedLocked(const MeetingParticipant& sender, std::uint32_t signed_first) const;
  // The first generation of the newest key signed: `named`'s or a later
  // one's a list named.
  std::uint32_t signedFirstLocked(std::uint32_t named) const;

  const KeySpan span_;
  mutable std::mutex mutex_;
  // By their keys' first generations, the boxes taken of keys from the one
  // last listed on.
  BoxedKeys boxed_keys_;
  std::map<MeetingParticipant, std::size_t> unredeemed_;
  std::uint32_t listed_ = 0;
  std::uint32_t made_ = 0;
  std::uint32_t made_before_lead_ = 0;
};

}  // namespace jexobase
