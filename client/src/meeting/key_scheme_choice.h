#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jexobase {

class MeetingFeatureFlags;

// Which key scheme, the ratchet or the legacy one, a device of a meeting
// settles on. The meeting value "ff" is written by anybody, so its "ratchet"
// flag is only a hint: a device takes it as far as a value the leader signed
// shows that scheme, by its generation (a ratcheting meeting numbers its keys
// from first_generation up, a legacy one from 1). Without such a value a
// leader keeps its own flags, and a follower waits for one: a hint that
// agrees with the follower's own flag is forged as easily as any other, and
// the scheme a follower settles on is the one it takes its first key in.
//
// The scheme is the one flag a device takes from the meeting: the others are
// its own, since no value the leader signs shows them, and a flag read from
// "ff" alone would be anybody's to set.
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

  // Settles `flags` as For(leader) decides, and returns that: the ratchet
  // flag takes the settled scheme, and every other flag stays as the
  // device's host set it, whatever "ff" names.
  std::optional<Settled> Settle(MeetingFeatureFlags& flags, bool leader) const;

 private:
  std::optional<bool> hint_;
  bool own_ratchet_;
  std::optional<bool> shown_;
};

}  // namespace jexobase
