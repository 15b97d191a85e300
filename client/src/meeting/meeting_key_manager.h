#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/labeling_logger.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/key_numbering.h"
#include "meeting/latest_generation_reader.h"
#include "runtime/contextified.h"

namespace jexobase {

class IJexoMeetingApp;
class IMeetingValueSetter;
class RekeyController;
class SecretKeySeedBag;

// The key manager of meetings that ratchet: a newly keyed participant gets
// the next ratchet step of the current full key, and only rekey passes make
// a fresh random seed, at the next base generation. Generations are
// numbered from the lists the leaders signed, the seeds held here as far
// as `numbering` counts them, and the "mkg" an earlier leader published,
// within reach of the signed list; the newest one made is published in
// "mkg", a hint that followers step their keys by.
//
// Lock order: this manager's mutex before the seed bag's and the
// numbering's.
class MeetingKeyManager : public IMeetingKeyManager, public Contextified, public LabelingLogger {
 public:
  // None of the references is owned; all outlive the manager.
  MeetingKeyManager(GlobalContext* gctx, IJexoMeetingApp* app, const MeetingDesc& desc,
                    const MeetingParticipant& me, RekeyController& rekey_ctl,
                    IMeetingValueSetter& mv_setter, SecretKeySeedBag& seed_bag,
                    KeyNumbering& numbering);
  ~MeetingKeyManager() override;
  MeetingKeyManager(const MeetingKeyManager&) = delete;
  MeetingKeyManager& operator=(const MeetingKeyManager&) = delete;

  // The full key being rolled out while it is pending, else the next
  // ratchet step, past the step "mkg" holds of the same full key; null once
  // the full key has no step left, or "mkg" names a later full key than
  // any held, after forcing a rekey pass. A step whose seed cannot be had
  // leaves "mkg" unchanged.
  std::shared_ptr<const SecretKeySeed> GetSKSForNewParticipant(const std::shared_ptr<Context>& ctx,
                                                               std::uint32_t named,
                                                               const StillLeads& leads) override;
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx) override;
  // The full key after the newest seed numbered from, `named` and the
  // "mkg" stored, when that is within reach: a list the leader signed may
  // name a key whose seed never reached this device, and a seed the last
  // leader boxed, or only published, may be ahead of every list.
  std::shared_ptr<const SecretKeySeed> GetNextFullRekeySKS(const std::shared_ptr<Context>& ctx,
                                                           std::uint32_t named,
                                                           const StillLeads& leads) override;
  // An announced full key but the first stays pending for the switch delay
  // the pass gave it; one not announced is pending no longer, and its seed
  // leaves the bag.
  void EndFullRekeyRollout(const std::shared_ptr<Context>& ctx, bool announced) override;

 private:
  // The generation of the newest seed held that a key may be numbered
  // from while `named` is the newest signed; 0 when none of `named`'s full
  // key or a later one is. A full key is numbered past it.
  std::uint32_t newestNumberable(const std::shared_ptr<Context>& ctx, std::uint32_t named);
  // The same for a newcomer's step: of the signed key, or of a later one
  // this lead made, never of another leader's later key in the bag.
  std::uint32_t newestGivable(const std::shared_ptr<Context>& ctx, std::uint32_t named);
  std::function<std::uint32_t(std::uint32_t)> newestHeldUpTo();
  // `numberable`'s generation, logged when there is none.
  std::uint32_t logged(const std::shared_ptr<Context>& ctx, std::uint32_t named,
                       const KeyNumbering::NumberableSeed& numberable);
  // Whether a full key is being rolled out or still pending.
  bool fullKeyPendingLocked() const;

  const MeetingDesc desc_;
  const MeetingParticipant me_;
  RekeyController& rekey_ctl_;
  IMeetingValueSetter& mv_setter_;
  SecretKeySeedBag& seed_bag_;
  KeyNumbering& numbering_;
  LatestGenerationReader latest_;
  // Held from reading the bag's newest generation to storing the seed that
  // follows it, so that a step and a full key are never both made from the
  // same newest seed; never over a host call.
  std::mutex mutex_;
  // A full key is pending from the moment its seed is stored until its
  // pass ends, then until pending_full_until_ (a monotonic reading of the
  // user clock, which a step of the civil clock leaves be).
  std::uint32_t pending_full_gen_ = 0;
  bool rolling_out_ = false;
  // The seed of the full key being rolled out, while it is.
  std::shared_ptr<const SecretKeySeed> rolled_out_;
  std::int64_t pending_full_until_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace jexobase
