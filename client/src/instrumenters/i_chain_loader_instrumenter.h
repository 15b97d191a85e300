#pragma once

#include <cstdint>
#include <string>

#include "api/user_id.h"
#include "instrumenters/chain_loader_stat.h"

namespace jexobase {

// Statistics of the user loader's chain loads, per interval and since
// construction. The Log operations return texts for the caller to log.
class IChainLoaderInstrumenter {
 public:
  virtual ~IChainLoaderInstrumenter() = default;

  virtual void UserCacheMiss() = 0;
  virtual void UserDiskCacheMiss() = 0;
  // One completed load of uid's chain that took duration_ms; a freshness of
  // 0 counts it as forced to the latest chain.
  virtual void UserLoaderCalled(const UserID& uid, int64_t freshness_ms, int64_t duration_ms) = 0;
  // The interval's table; then folds the interval into the totals and
  // starts a new one.
  virtual std::string LogInterval() = 0;
  // Ends the interval as LogInterval does, then returns the totals' table.
  virtual std::string LogTotal() = 0;
  virtual ChainLoaderStat GetUserLoaderStatInterval() = 0;
  virtual ChainLoaderStat GetUserLoaderStatTotal() = 0;
};

}  // namespace jexobase
