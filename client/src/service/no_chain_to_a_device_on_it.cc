/*
 * Sets a "no chain" reading against this device's own stored key record and produces a reason when
 * the two disagree. The poster's check decides: no contradiction gives an empty optional,
 * otherwise the case is logged and a message is built that names the records to remove. The
 * throwing form runs the same path and changes only how the reason leaves.
 */
#include "service/no_chain_to_a_device_on_it.h"

#include <vector>

#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "core/log_level.h"
#include "runtime/contextified.h"

namespace jexobase {

std::optional<std::string> NoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx,
                                                const Contextified& on, const LabelingLogger& log,
                                                const std::string& op,
                                                IDeviceKeyPoster::StandingUse use) {
  // Held for the whole call, so the standing check and the record names come from the same poster.
  const std::shared_ptr<IDeviceKeyPoster> poster = on.GetDeviceKeyPoster();
  if (!poster->StoredRecordShowsDeviceOnChain(ctx, use)) return std::nullopt;
  log.Log(ctx, nullptr, op, __LINE__,
          "no sigchain, yet the device key record shows this device on it", LogLevel_Default);
  // Neither a sign-out nor a chain denied as none clears the record: only
  // the host, whose store holds it, may give the device up for a new one.
  std::string records;
  // The separator goes before each name but the first: names a and b give "a, b".
  for (const std::string& name : poster->KeyRecordNames()) {
    records += (records.empty() ? "" : ", ") + name;
  }
  return "the key server has no chain for this user, yet this device's key record shows it on "
         "the chain (a record an earlier release stored, which does not say, shows it until a "
         "check marks it): the stored state is unknown, and no root is posted over it. Retry once "
         "the key server serves the chain. To start the user over on this device as a new device "
         "instead, whatever chain the key server then serves, remove the device's key records "
         "from the secret store (" +
         records + "), then Uninit, Init and sign in again";
}

void RefuseNoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx, const Contextified& on,
                                const LabelingLogger& log, const std::string& op,
                                IDeviceKeyPoster::StandingUse use) {
  if (std::optional<std::string> reason = NoChainToADeviceOnIt(ctx, on, log, op, use)) {
    // The branch runs only with a reason set, so the dereference is valid.
    throw ClientException(1, std::move(*reason), EXT_CODE_NONE);
  }
}

}  // namespace jexobase
