#include "service/no_chain_to_a_device_on_it.h"

#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "core/log_level.h"
#include "devicekeys/i_device_key_poster.h"
#include "runtime/contextified.h"

namespace jexobase {

std::optional<std::string> NoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx,
                                                const Contextified& on, const LabelingLogger& log,
                                                const std::string& op) {
  if (!on.GetDeviceKeyPoster()->StoredRecordShowsDeviceOnChain(ctx)) return std::nullopt;
  log.Log(ctx, nullptr, op, __LINE__,
          "no sigchain, yet the device key record shows this device on it", LogLevel_Default);
  return "the key server has no chain for this user, yet this device was on it: the stored state "
         "is unknown, and no root is posted over it. Retry once the key server serves the chain, "
         "or log out and deprovision the device to start over";
}

void RefuseNoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx, const Contextified& on,
                                const LabelingLogger& log, const std::string& op) {
  if (std::optional<std::string> reason = NoChainToADeviceOnIt(ctx, on, log, op)) {
    throw ClientException(1, std::move(*reason), EXT_CODE_NONE);
  }
}

}  // namespace jexobase
