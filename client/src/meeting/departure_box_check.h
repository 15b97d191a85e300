#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/meeting_participant.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

// A participant the host reported gone (kicked or left) must never be
// boxed a key made after that report, on any path: by the leader of the
// time, by a later one, in a box of its own or one sealed again. Test
// builds keep a ledger of their own of the departures a meeting heard, apart
// from the admission rules that are meant to prevent such a box, and report
// a box that breaks it (core/check_report.h). Other builds keep and check
// nothing.
//
// A key is told by its seed, not its number alone: a generation this device
// held when the departure was heard may be made again since, with another
// seed, by a leader that never held the first. The ledger keeps a digest of
// each seed held, never the seed, and reports generations only.
class DepartureBoxCheck {
 public:
  // Every key this device stores, each full key with its stored steps.
  using KeysHeld = std::function<std::vector<SecretKeySeed>()>;

  // The host reported `who` gone while this device held `held`, asked only
  // in test builds.
  void Heard(const MeetingParticipant::MapKey& who, const KeysHeld& held);
  // The host reported `who` joining: a later attendance under the same name
  // may be keyed again.
  void Joined(const MeetingParticipant::MapKey& who);
  // Called as a box of `seed` is sealed for `who`; `steps` when the
  // meeting ratchets, so that a step is told by the step held above it.
  void Sealing(const MeetingParticipant::MapKey& who, const SecretKeySeed& seed, bool steps) const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Report {
    // The digests of the seeds held, by generation.
    std::map<std::uint32_t, Digest> held;
    std::uint32_t newest = 0;
  };
  static Digest digestOf(const SecretKeySeed& seed);
  // Reports a box of `seed` sealed for `who` that breaks the ledger.
  void check(const MeetingParticipant::MapKey& who, const SecretKeySeed& seed, bool steps) const;
  // Why a box of `seed` breaks `report`; empty when it does not.
  static std::string breach(const Report& report, const SecretKeySeed& seed, bool steps);

  mutable std::mutex mutex_;
  std::map<MeetingParticipant::MapKey, Report> heard_;
};

// Test builds let a test have every box a meeting seals from now on checked
// as one sealed for `who` as well: the box a leader would seal were its
// admission rules to let `who` through, which they never do. Other builds
// keep nothing.
class DepartureBoxCheckHook {
 public:
  // In place of one armed before.
  static void SealAlsoFor(const MeetingParticipant::MapKey& who);
  static void Disarm();
  static std::optional<MeetingParticipant::MapKey> Armed();
};

}  // namespace jexobase
