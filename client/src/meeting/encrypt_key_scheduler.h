#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace jexobase {

// Decides, for the media packets of one meeting, which key generation
// encrypts now, when a newly delivered generation takes over, and which
// generations an incoming packet may name: the one in use, a newer one
// already scheduled, and for 10 seconds the ones used before. It has no
// thread or timer: due switches and expiries take effect in the next call.
// Its times are the clock's monotonic readings: a step of the civil clock
// neither puts a switch off nor ends a window early.
// Thread-safe, except SetClock.
class EncryptKeyScheduler {
 public:
  // The clock is not owned and must outlive the scheduler.
  explicit EncryptKeyScheduler(IClock* clock);

  EncryptKeyScheduler(EncryptKeyScheduler const&) = delete;
  EncryptKeyScheduler& operator=(EncryptKeyScheduler const&) = delete;

  // Makes `generation` the one for encryption at once (zero delay) or once
  // the delay has passed, replacing any generation still pending; the
  // pending generation scheduled again keeps the earlier switch time. A
  // generation below the one in use or the pending one throws InternalError
  // code 1 and leaves everything as it was.
  void Schedule(uint32_t const& generation, std::chrono::nanoseconds const& delay);

  // Makes `generation` the one for encryption at once even though it is
  // below the one in use or pending: the key of a lead this device gave up,
  // which no list it verified announced, yields to its successor's older
  // one. What was in use retires as on any switch; a pending one is
  // dropped.
  void MoveBackTo(uint32_t generation);

  uint32_t GetGenerationForEncrypt();
  // The generation in use, then the pending one if there is one.
  std::vector<uint32_t> GetGenerationsForPPKEncrypt();
  // Returns when a packet of `generation` may be decrypted; throws
  // InternalError code 2 otherwise.
  void CheckGenerationForDecrypt(uint32_t const& generation);

  // The oldest generation a packet may name now: the one in use, or one
  // used before that still decrypts.
  uint32_t OldestForDecrypt();

  // How many generations used before still decrypt, for tests.
  std::size_t RetiredCountForTests();

  // Only while no other call can run.
  void SetClock(IClock* clock);

 private:
  struct PendingGeneration {
    uint32_t generation;
    std::int64_t switch_time;
  };

  void replaceInUserGenLocked(uint32_t const& generation);
  // Makes `generation` the one in use now, nothing pending.
  void switchAtOnceLocked(uint32_t generation);
  void checkAndSwitchLocked();
  void dropExpiredLocked();
  // Copies in_use_gen_ and whether a switch is pending to encrypt_state_.
  void publishLocked();

  IClock* clock_;
  // Generation -> the last monotonic reading at which it still decrypts.
  std::map<uint32_t, std::int64_t> retired_gens_;
  std::mutex mutex_;
  uint32_t in_use_gen_ = 0;
  std::optional<PendingGeneration> pending_encrypting_gen_;
  // in_use_gen_ in the low 32 bits, kSwitchPending when a generation is
  // pending; written under mutex_. While nothing is pending the generation
  // for encryption depends on no clock reading, so a media packet reads it
  // here without taking the mutex.
  static constexpr std::uint64_t kSwitchPending = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> encrypt_state_{0};
};

std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock);

}  // namespace jexobase
