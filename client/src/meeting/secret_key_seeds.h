#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/labeling_logger.h"
#include "meeting/full_key_floor.h"
#include "meeting/key_span.h"
#include "meeting/seed_change.h"
#include "meeting/unshared_own_key.h"
#include "runtime/contextified.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class Context;
class SecretKeySeedBag;

// The seeds of a meeting that does not ratchet: every rekey makes a fresh
// seed at the next of the generations 1, 2, 3, ... A seed is handed out as
// a copy: the leader's box may replace it. The keys held are those
// FullKeyFloor keeps.
class SecretKeySeeds : public Contextified, public LabelingLogger {
 public:
  struct Generated {
    uint32_t generation;
    // How long the media crypto waits before it switches to the generation.
    std::chrono::seconds delay;
  };
  struct Stored {
    SeedChange change;
    // As Generated's.
    std::chrono::seconds delay;
  };

  explicit SecretKeySeeds(GlobalContext* gctx);
  ~SecretKeySeeds() override;
  SecretKeySeeds(const SecretKeySeeds&) = delete;
  SecretKeySeeds& operator=(const SecretKeySeeds&) = delete;

  // Makes and stores a fresh random seed at the first generation after
  // `after` that is not held here: a held seed stays, and a seed a box
  // named may be one its sender knows. Throws, storing nothing, when no
  // generation is left.
  Generated GenerateNext(const std::shared_ptr<Context>& ctx, uint32_t after);
  // Stores a received seed under `generation`. A different seed held there
  // gives way: the caller takes seeds from the current leader only, whose
  // value every member is to end on, and a seed held may be one a box
  // planted earlier, under a leader since gone.
  Stored Set(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
             const SecretKeySeedBase& seed, bool use_at_once);

  // A full key this device made, stored, that nobody else holds yet, as
  // UnsharedOwnKey keeps it; LeadChanged withdraws it.
  void AwaitAnnouncementAndBox(const SecretKeySeed& seed);
  // A list announced `generation` in the lead it was made in.
  void Announced(uint32_t generation);
  // A box of `seed` was handed out in the lead it was made in.
  void Boxed(const SecretKeySeed& seed);
  // The lead this device held, if any, ended: the key it made that was not
  // both announced and boxed is withdrawn, while it is the one stored under
  // its generation, before anything else is read of it; FullKeyFloor keeps
  // from then on what a lead change back may ask for. Logs nothing, so
  // that it may run under the leader lock of a host's own call.
  void LeadChanged();
  // Forgets `seed` while it is the one stored under its generation; another
  // seed stored there since stays. Logs nothing, as LeadChanged.
  void Withdraw(const SecretKeySeed& seed);

  // The media crypto took a key and decrypts from `generation` on: the keys
  // before what FullKeyFloor keeps are forgotten.
  void DecryptsFrom(uint32_t generation);

  // The not-found cases throw ClientException 3005.
  SecretKeySeed Get(const uint32_t& generation) const;
  SecretKeySeed GetLatest() const;
  bool Empty() const;
  bool Holds(const uint32_t& generation) const;
  uint32_t GetLatestGeneration() const;
  // The newest generation held at or below `generation`; 0 when none is.
  uint32_t GetNewestUpTo(uint32_t generation) const;
  uint32_t GetOldestGeneration() const;
  // True once `generation` is stored; false when `timeout` passes on the
  // user's clock first.
  bool WaitForGeneration(const uint32_t& generation, std::chrono::seconds timeout) const;

 private:
  // Reads every key of both stores under both locks at once.
  friend std::vector<SecretKeySeed> KeysHeldIn(const SecretKeySeedBag& bag,
                                               const SecretKeySeeds* seeds);

  uint32_t nextGenerationLocked(uint32_t after) const;
  // Withdraw's work: forgets `seed` while it is the one stored under its
  // generation, and awaits it no more.
  void withdrawLocked(const SecretKeySeed& seed);
  // Caller holds mutex_; waiters are woken by notifyChanged once it is
  // released.
  SeedChange setLocked(const uint32_t& generation, const SecretKeySeedBase& seed);
  void boundLocked();
  void notifyChanged() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_cv_;
  std::map<uint32_t, SecretKeySeed> seeds_by_gen_;
  UnsharedOwnKey unshared_;
  FullKeyFloor floor_;
};

}  // namespace jexobase
