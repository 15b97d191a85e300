#pragma once

// The one question every read of the signed-in user's chain as "no chain"
// asks before it says so: the device's key record outlives the user's
// database, and a chain denied as none to a device the record shows on it
// is denied to a device that was on it, whatever the database lost. Read as
// none, it would tell the host the device is not provisioned, and have it
// post a second root that drops the user's other devices and revocations.

#include <memory>
#include <optional>
#include <string>

#include "devicekeys/i_device_key_poster.h"

namespace jexobase {

class Context;
class Contextified;
class LabelingLogger;

// Why the device's standing is unknown, logged under `op`, when its key
// record shows it on the chain, with the host's ways on: wait for the chain,
// or remove the records it names to start over as a new device; none when
// the device was never on one. A record that cannot be read throws. `use`:
// what the answer goes on to decide (IDeviceKeyPoster::StandingUse).
std::optional<std::string> NoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx,
                                                const Contextified& on, const LabelingLogger& log,
                                                const std::string& op,
                                                IDeviceKeyPoster::StandingUse use);
// The same, thrown as ClientException 1 with that reason; returns when the
// device was never on a chain.
void RefuseNoChainToADeviceOnIt(const std::shared_ptr<Context>& ctx, const Contextified& on,
                                const LabelingLogger& log, const std::string& op,
                                IDeviceKeyPoster::StandingUse use);

}  // namespace jexobase
