#pragma once

#include <mutex>
#include <string>

#include "instrumenters/i_chain_loader_instrumenter.h"

namespace jexobase {

// In-memory chain-load statistics for users and groups; only the user loader
// feeds it, so the group rows stay at zero. Safe from any thread.
class ChainLoaderInstrumenter : public IChainLoaderInstrumenter {
 public:
  void UserCacheMiss() override;
  void UserDiskCacheMiss() override;
  void UserLoaderCalled(const UserID& uid, int64_t freshness_ms, int64_t duration_ms) override;
  std::string LogInterval() override;
  std::string LogTotal() override;
  ChainLoaderStat GetUserLoaderStatInterval() override;
  ChainLoaderStat GetUserLoaderStatTotal() override;

 private:
  // Callers hold mutex_.
  void endInterval();

  std::mutex mutex_;
  ChainLoaderStat user_interval_;
  ChainLoaderStat user_total_;
  ChainLoaderStat group_interval_;
  ChainLoaderStat group_total_;
};

}  // namespace jexobase
