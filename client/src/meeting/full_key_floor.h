#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace jexobase {

// How far back a seed store of a meeting keeps full keys, so that what it
// holds stays as much however long the meeting runs. Three spans are kept,
// each for a reader that asks for its keys:
// - from the oldest key the media crypto still decrypts on (the one in use,
//   a pending one's predecessor, those retired less than 10 s ago): the
//   media crypto's hand-over, a newer key pending or boxed ahead, and a late
//   box of the key just replaced;
// - the keys held, from that oldest one on, as the lead in force began: the
//   key the lead took over from and those ahead of it. The only keys a
//   later leader can have boxed this device before this lead began and
//   still carry again, they answer, once the lead moves on, whether a box of
//   one carries a seed held here; a held seed of a key the lead that ended
//   took over from or made moves nobody back to it (those kicked since may
//   hold it), while a seed forgotten would come back as news;
// - from a lead change on, until the media crypto decrypts only keys newer
//   than every one held as the lead moved, every key from the first of the
//   span above in the lead that ended to the newest held then: the reach of
//   a lead change back, whose successor's key below the one in use (a list
//   of the successor's, or a read of the boxes again for a key a list
//   names, asks for it) is taken only once the list comes.
// Nobody asks for any other: the media crypto switches to no key older
// than its own but the successor's, a newcomer is boxed the newest key, the
// numbering of a new lead reads from the signed key on, a box below the
// lead taken over from moves no follower (lists never go back), and a
// host's read of a key it no longer decrypts with finds nothing. A box
// carried again below every span is forgotten as it is stored. Every
// store's change ends in Apply; before the media crypto took any key,
// nothing is forgotten. Not locked, as UnsharedOwnKey.
class FullKeyFloor {
 public:
  // The media crypto took a key and decrypts from the full key `first` on.
  void DecryptsFrom(std::uint32_t first) {
    floor_ = first;
    if (lead_over_ && floor_ > lead_over_->newest) lead_over_.reset();
  }
  // The lead moved; `by_first` holds the full keys held now, by their first
  // generation.
  template <typename ByFirst>
  void LeadChanged(const ByFirst& by_first) {
    if (by_first.empty()) {
      lead_began_.reset();
      return;
    }
    const std::uint32_t newest = by_first.rbegin()->first;
    Span over{lead_began_ ? lead_began_->first : 0, newest};
    // A change before the last one was passed keeps its reach too.
    if (lead_over_) {
      over.first = std::min(over.first, lead_over_->first);
      over.newest = std::max(over.newest, lead_over_->newest);
    }
    lead_over_ = over;
    lead_began_ = Span{std::min(floor_, newest), newest};
  }
  // Forgets, of `by_first` (full keys by their first generation), what the
  // floor does not keep, each told to `forget` before it goes.
  template <typename ByFirst, typename Forget>
  void Apply(ByFirst& by_first, const Forget& forget) const {
    for (auto it = by_first.begin(); it != by_first.end() && it->first < floor_;) {
      if ((lead_began_ && lead_began_->Holds(it->first)) ||
          (lead_over_ && lead_over_->Holds(it->first))) {
        ++it;
        continue;
      }
      forget(it->second);
      it = by_first.erase(it);
    }
  }

 private:
  struct Span {
    std::uint32_t first;
    std::uint32_t newest;
    bool Holds(std::uint32_t key) const { return first <= key && key <= newest; }
  };
  std::uint32_t floor_ = 0;
  std::optional<Span> lead_began_;
  std::optional<Span> lead_over_;
};

}  // namespace jexobase
