#pragma once

#include <exception>
#include <memory>
#include <string>

#include "api/init_user_persistent_auth_options.h"
#include "zududur/cpp/device_key.h"
#include "zududur/cpp/secret_key_seed.h"

namespace jexobase {

class Context;
class GlobalContext;
class IRaradiverClient;

// The user's key-server client, read once: a poster's operation holds it
// from its first request to its last, so that a host clearing the client
// meanwhile (a sign-out) leaves no operation half done on an error of its
// own. Without a client, ClientException 1 with extended code 63,
// "`operation`: InitUserPersistentAuth must be called first".
std::shared_ptr<IRaradiverClient> SignedInKeyServerClient(const GlobalContext& gctx,
                                                          const std::string& operation);

// Tells the key server the device's public key and the key-wrapping key the
// device keeps it under, for `identifier` (the hardware id, or the device id
// in hexadecimal). The key signs the statement at the user's clock time.
// Errors propagate.
void PostDeviceKeyToKeyServer(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                              IRaradiverClient& client, const std::string& identifier,
                              const DeviceKey& key, const SecretKeySeedBase& kwk,
                              const InitUserPersistentAuthOptions& options);

// Asks the key server to revoke `key`, posted under `identifier`, in a
// statement the key signs itself as that device: a device the server may
// hold though no record of this device keeps its key any more. Errors
// propagate.
void RevokeDeviceKeyAtKeyServer(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                                IRaradiverClient& client, const std::string& identifier,
                                const DeviceKey& key);

// Whether a failed device-key post certainly left no device at the key
// server: the server answered it with a refusal. A cancel, a time-out, a
// transport failure or a server error leaves the outcome unknown, as the
// request may have reached the server and been stored there.
bool DeviceKeyPostRefused(const std::exception_ptr& failure);

}  // namespace jexobase
