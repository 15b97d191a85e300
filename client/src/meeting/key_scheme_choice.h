#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jexobase {

// Which key scheme, the ratchet or the legacy one, a device of a meeting
// settles on. The meeting value "ff" is written by anybody, so its "ratchet"
// flag is only a hint: a device takes it as far as a value the leader signed
// shows that scheme, by its generation (a ratcheting meeting numbers its keys
// from first_generation up, a legacy one from 1). Without such a value a
// leader keeps its own flags, and a follower waits for one: a hint that
// agrees with the follower's own flag is forged as easily as any other, and
// the scheme a follower settles on is the one it takes its first key in.
//
// A legacy meeting past 255 keys numbers them as a ratcheting one does, and
// reads as one.
class KeySchemeChoice {
 public:
  // What the device settles on, and whether it writes its flags over the
  // stored "ff" (the leader's, when the store holds none or another scheme).
  struct Settled {
    bool ratchet;
    bool write_flags;
  };

  // `stored` is "ff" as read (empty for none), `own_ratchet` the device's
  // own flag, `signed_generation` the newest key generation the leader's
  // heartbeat or seed box named (0 for none).
  KeySchemeChoice(std::string const& stored, bool own_ratchet, std::uint32_t signed_generation);

  // Nothing yet: a follower waits for a value the leader signed.
  std::optional<Settled> For(bool leader) const;

  // The scheme the stored "ff" names, if it parses and names one.
  std::optional<bool> Hint() const { return hint_; }

 private:
  std::optional<bool> hint_;
  bool own_ratchet_;
  std::optional<bool> shown_;
};

}  // namespace jexobase
