#pragma once

#include <cstdint>
#include <optional>

namespace jexobase {

// How far back a seed store of a meeting keeps full keys, so that what it
// holds stays as much however long the meeting runs. Kept: every full key
// from the oldest the media crypto still decrypts on (the one in use, a
// pending one's predecessor, those retired less than 10 s ago), which
// covers a newer key pending, the media crypto's hand-over and a late box
// of the key just replaced; and below that, only the full key stored there
// last: the successor's key a lead change back moves to, boxed after this
// device's own later key was taken, is read once its list comes. Nobody
// asks for any other: the media crypto switches to no key older than its
// own but that one, a newcomer is boxed the newest key, the numbering of a
// new lead reads from the signed key on, and a host's read of a key it no
// longer decrypts with finds nothing. Every store's change ends in Apply;
// before the media crypto took any key, nothing is forgotten. Not locked,
// as UnsharedOwnKey.
class FullKeyFloor {
 public:
  // The media crypto took a key and decrypts from the full key `first` on.
  void DecryptsFrom(std::uint32_t first) { floor_ = first; }
  // The full key `first` was stored.
  void Stored(std::uint32_t first) {
    if (first < floor_) below_ = first;
  }
  // Forgets, of `by_first` (full keys by their first generation), what the
  // floor does not keep, each told to `forget` before it goes.
  template <typename ByFirst, typename Forget>
  void Apply(ByFirst& by_first, const Forget& forget) const {
    for (auto it = by_first.begin(); it != by_first.end() && it->first < floor_;) {
      if (it->first == below_) {
        ++it;
        continue;
      }
      forget(it->second);
      it = by_first.erase(it);
    }
  }

 private:
  std::uint32_t floor_ = 0;
  std::optional<std::uint32_t> below_;
};

}  // namespace jexobase
