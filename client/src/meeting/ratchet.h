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
class SecretKeySeeds;

// Key generations of a ratcheting meeting: bits 8 to 31 number the full
// rekey, bits 0 to 7 the ratchet step within it. 0 stands for no generation.
inline constexpr uint32_t first_generation = 256;
inline constexpr uint32_t full_gen_delta = full_key_span.Generations();

bool isFirstGeneration(const uint32_t& g);
// Throws InternalError 1/101 when g lies in the last full rekey.
uint32_t getNextFullGeneration(const uint32_t& g);
// Throws InternalError 1/101 "unratchetable: 0x........" when g is the last
// step of its full rekey.
uint32_t getNextRatchetGeneration(const uint32_t& g);
// g can be stepped once more.
bool isRatchetable(const uint32_t& g);
// Both lie in the same full rekey and newer is reached from older by steps.
bool isRatchetable(const uint32_t& older, const uint32_t& newer);
uint32_t getBaseFullGeneration(const uint32_t& g);
uint32_t getLastRatchetGeneration(const uint32_t& g);

// The seed one step ahead: SHA-256 of the old seed's bytes, at the next
// ratchet generation (which throws as getNextRatchetGeneration does).
SecretKeySeed ratchetOnce(const SecretKeySeed& seed);

// The seeds of one meeting by full rekey and step. Steps that were not
// received are derived on demand from the newest stored step of their full
// rekey; stored seeds are shared with callers and never changed. The full
// keys held, with their steps, are those FullKeyFloor keeps.
class SecretKeySeedBag : public Contextified, public LabelingLogger {
 public:
  using SeedPtr = std::shared_ptr<const SecretKeySeed>;

  explicit SecretKeySeedBag(GlobalContext* gctx);
  ~SecretKeySeedBag() override;
  SecretKeySeedBag(const SecretKeySeedBag&) = delete;
  SecretKeySeedBag& operator=(const SecretKeySeedBag&) = delete;

  // Stores the seed under its generation. A different seed at a stored
  // generation replaces it and drops the later steps derived from it.
  SeedChange Upsert(const std::shared_ptr<Context>& ctx, const SecretKeySeed& seed);
  // Forgets `seed` and the steps derived from it while it is the one stored
  // under its generation; another seed stored there since stays.
  void Withdraw(const std::shared_ptr<Context>& ctx, const SecretKeySeed& seed);
  // A full key this device made, stored, that nobody else holds yet, as
  // UnsharedOwnKey keeps it; LeadChanged withdraws it with its steps.
  void AwaitAnnouncementAndBox(const SecretKeySeed& seed);
  // A list announced `generation` in the lead it was made in.
  void Announced(uint32_t generation);
  // A box of `seed`, or of a step of its full key, was handed out in the
  // lead it was made in.
  void Boxed(const SecretKeySeed& seed);
  // The lead this device held, if any, ended: the full key it made that
  // was not both announced and boxed is withdrawn, with its steps, before
  // anything else is read of it; FullKeyFloor keeps from then on what a
  // lead change back may ask for. Logs nothing, so that it may run under
  // the leader lock of a host's own call.
  void LeadChanged();
  // The media crypto took a key and decrypts from `generation` on: the
  // full keys before what FullKeyFloor keeps are forgotten, with their
  // steps.
  void DecryptsFrom(uint32_t generation);
  // The seed of `generation`, stored or derived; derived steps are stored.
  // SecretKeySeedNotFoundException when it is neither.
  SeedPtr GetAndRemember(const std::shared_ptr<Context>& ctx, const uint32_t& generation);
  // The seed of the last step of `generation`'s full rekey, derived without
  // storing anything.
  SeedPtr GetLastRatchetGeneration(const std::shared_ptr<Context>& ctx, const uint32_t& generation);
  // The highest step of the highest full rekey; SecretKeySeedNotFoundException
  // for generation 0 when the bag is empty.
  SeedPtr GetLatest() const;
  // The highest stored step at or below `generation`, of the highest full
  // rekey that has one; null when none is.
  SeedPtr GetNewestUpTo(const uint32_t& generation) const;
  // True once exactly `generation` is stored (being derivable is not
  // enough); false when `timeout` passes on the user's clock first.
  bool WaitForGeneration(const uint32_t& generation, std::chrono::seconds timeout) const;

 private:
  using Steps = std::map<uint32_t, SeedPtr>;
  // Reads every key of both stores under both locks at once.
  friend std::vector<SecretKeySeed> KeysHeldIn(const SecretKeySeedBag& bag,
                                               const SecretKeySeeds* seeds);

  SeedPtr get(const std::shared_ptr<Context>& ctx, const uint32_t& generation, bool remember);
  bool storesLocked(const uint32_t& generation) const;
  // Withdraw's work; whether anything was forgotten.
  bool withdrawLocked(const SecretKeySeed& seed);
  void boundLocked();
  void notifyChanged() const;

  mutable std::mutex mutex_;
  std::map<uint32_t, Steps> seeds_by_base_;
  UnsharedOwnKey unshared_;
  FullKeyFloor floor_;
  mutable std::condition_variable changed_cv_;
};

}  // namespace jexobase
