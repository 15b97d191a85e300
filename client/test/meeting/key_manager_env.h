#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/i_bulletin_board_listener.h"
#include "api/meeting_desc.h"
#include "api/meeting_participant.h"
#include "core/context.h"
#include "facade/jexo_app_adapter.h"
#include "meeting/acking_meeting_value_setter.h"
#include "meeting/i_meeting_key_manager.h"
#include "meeting/lpl_runner_env.h"
#include "meeting/rekey_controller.h"
#include "support/counting_rekeyer.h"

namespace jexobase {
class SecretKeySeed;
}

namespace jexobase::testing {

// The leader's side of one meeting for the key managers: the runner's
// environment (the host's meeting values behind the host adapter, the
// confirmed setter that the host's echoes reach, the list runner) and a
// rekey controller whose passes a counting rekeyer records. Work that waits
// for the host runs on a worker while the test pumps the host's Heartbeat.
class KeyManagerEnv : public LplRunnerEnv {
 public:
  KeyManagerEnv() = default;
  ~KeyManagerEnv() override;

  // Runs `work` with the worker context while pumping; its failure is
  // rethrown here.
  template <typename Work>
  auto OnWorker(Work work) {
    decltype(work()) result{};
    pump.RunWhilePumping([&] { result = work(); });
    return result;
  }

  // The manager's answers for a newly keyed participant and for a rekey
  // pass, asked on the worker while the signed lists named `named`; the
  // lead they were asked under holds while `leading` does.
  std::shared_ptr<const SecretKeySeed> NewParticipant(IMeetingKeyManager& manager,
                                                      std::uint32_t named = 0);
  std::shared_ptr<const SecretKeySeed> FullRekey(IMeetingKeyManager& manager,
                                                 std::uint32_t named = 0);

  // "mkg" as the host stores it, version byte first; empty when absent.
  std::vector<std::uint8_t> StoredLatestGeneration();
  // Stores "mkg" as an earlier leader would have.
  void StoreLatestGeneration(std::uint32_t generation);
  // The host's bytes of "mkg" holding `generation`: the version byte, the
  // tag of field 1 and the generation as a varint.
  static std::vector<std::uint8_t> LatestGenerationBytes(std::uint32_t generation);

  CountingRekeyer rekeyer{user.clock};
  RekeyController rekey_ctl{worker_ctx, &user.gctx, rekeyer, Start()};
  bool leading = true;

 private:
  IMeetingKeyManager::StillLeads stillLeads();
};

}  // namespace jexobase::testing
