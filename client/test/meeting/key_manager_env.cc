#include "meeting/key_manager_env.h"

#include <functional>

#include "core/protocol_constants.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase::testing {

KeyManagerEnv::~KeyManagerEnv() {
  rekeyer.Release();
  rekey_ctl.Shutdown(main_ctx);
}

std::shared_ptr<const SecretKeySeed> KeyManagerEnv::NewParticipant(IMeetingKeyManager& manager,
                                                                   std::uint32_t named) {
  return OnWorker([&] { return manager.GetSKSForNewParticipant(worker_ctx, named, stillLeads()); });
}

std::shared_ptr<const SecretKeySeed> KeyManagerEnv::FullRekey(IMeetingKeyManager& manager,
                                                              std::uint32_t named) {
  return OnWorker([&] { return manager.GetNextFullRekeySKS(worker_ctx, named, stillLeads()); });
}

IMeetingKeyManager::StillLeads KeyManagerEnv::stillLeads() {
  return [this](const std::function<void()>& in_lead) {
    if (!leading) return false;
    in_lead();
    return true;
  };
}

std::vector<std::uint8_t> KeyManagerEnv::StoredLatestGeneration() {
  return app.GetMeetingValue(kMeetingValueLatestGenerationKey);
}

void KeyManagerEnv::StoreLatestGeneration(std::uint32_t generation) {
  app.SetMeetingValue(kMeetingValueLatestGenerationKey, LatestGenerationBytes(generation));
}

std::vector<std::uint8_t> KeyManagerEnv::LatestGenerationBytes(std::uint32_t generation) {
  std::vector<std::uint8_t> bytes{1, 0x08};
  do {
    std::uint8_t const low = generation & 0x7f;
    generation >>= 7;
    bytes.push_back(generation != 0 ? (low | 0x80) : low);
  } while (generation != 0);
  return bytes;
}

}  // namespace jexobase::testing
