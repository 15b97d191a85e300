#include "service/earlier_escrow_databases.h"

#include <algorithm>

#include "service/shadow_record_index.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

std::vector<std::string> EarlierEscrowDatabasesAmong(const std::shared_ptr<Context>& ctx,
                                                     const SigchainStorage& storage,
                                                     const db::UserDBLocation& service,
                                                     const std::vector<std::string>& present) {
  std::vector<std::string> found;
  if (db::InMemory(service) || present.empty()) return found;
  storage.ForEachStoredUser(ctx, [&](const UserID& uid, const user_sigchain::State& state) {
    for (const auto& entry : state.GetState().devices()) {
      const client::UserSigchainDeviceEntry& device = entry.second;
      if (!user_sigchain::is_escrow_device(device)) continue;
      db::UserDBLocation borrowed = service;
      borrowed.uid = uid;
      borrowed.jb_device_id = device.device_id().device_id();
      std::string name = CachedDatabaseName(borrowed);
      if (std::find(present.begin(), present.end(), name) != present.end() &&
          std::find(found.begin(), found.end(), name) == found.end()) {
        found.push_back(std::move(name));
      }
    }
  });
  return found;
}

}  // namespace jexobase
