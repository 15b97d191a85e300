#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace jexobase {

class Context;
class SecretKeySeed;

// The meeting leader's choice of which seed each participant gets. Called
// only while this device leads the meeting, on worker threads: the
// operations may wait for the host.
class IMeetingKeyManager {
 public:
  // Whether this device still holds the lead the operation began under,
  // running `in_lead` in one step with that check, before the host's next
  // leader change: false, running nothing, once it ended. The key made is
  // stored and counted in the lead that way, so a pass whose lead ended
  // keeps nothing of it; and asked again right before "mkg" is written,
  // after every host read: a lead that ended meanwhile gets no "mkg" of
  // this device's, and null is returned.
  using StillLeads = std::function<bool(const std::function<void()>& in_lead)>;

  virtual ~IMeetingKeyManager() = default;
  // The seed to send to a participant whose key pack has just arrived; null
  // when none is to be sent now (a rekey pass will key it instead). `named`
  // is the newest generation a leader signed in a list this device holds.
  virtual std::shared_ptr<const SecretKeySeed> GetSKSForNewParticipant(
      const std::shared_ptr<Context>& ctx, std::uint32_t named, const StillLeads& leads) = 0;
  virtual void OnParticipantLeft(const std::shared_ptr<Context>& ctx) = 0;
  // The seed of a new full key for everybody, numbered above `named`: the
  // newest generation a leader signed in a list this device holds. Its
  // rollout starts as the seed is stored: until EndFullRekeyRollout, a new
  // participant is given this key, the one the pass is about to announce.
  virtual std::shared_ptr<const SecretKeySeed> GetNextFullRekeySKS(
      const std::shared_ptr<Context>& ctx, std::uint32_t named, const StillLeads& leads) = 0;
  // The rekey pass is over; `announced` tells whether the participant list
  // took its key. Called once after every GetNextFullRekeySKS, thrown or
  // not, and never throws.
  virtual void EndFullRekeyRollout(const std::shared_ptr<Context>& ctx, bool announced) = 0;
};

}  // namespace jexobase
