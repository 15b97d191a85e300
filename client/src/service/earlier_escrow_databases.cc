#include "service/earlier_escrow_databases.h"

#include "service/shadow_record_index.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user_sigchain_state.h"

namespace jexobase {

std::vector<std::string> EarlierEscrowDatabaseNames(const std::shared_ptr<Context>& ctx,
                                                    const SigchainStorage& storage,
                                                    const db::UserDBLocation& service) {
  std::vector<std::string> names;
  if (db::InMemory(service)) return names;
  storage.ForEachStoredUser(ctx, [&](const UserID& uid, const user_sigchain::State& state) {
    for (const auto& entry : state.GetState().devices()) {
      const client::UserSigchainDeviceEntry& device = entry.second;
      if (!user_sigchain::is_escrow_device(device)) continue;
      db::UserDBLocation borrowed = service;
      borrowed.uid = uid;
      borrowed.jb_device_id = device.device_id().device_id();
      names.push_back(CachedDatabaseName(borrowed));
    }
  });
  return names;
}

}  // namespace jexobase
