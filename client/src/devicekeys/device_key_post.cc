#include "devicekeys/device_key_post.h"

#include <cstdint>

#include "core/clock.h"
#include "core/protocol_constants.h"
#include "raradiver/device_key_statements.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

void PostDeviceKeyToKeyServer(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                              const std::string& identifier, const DeviceKey& key,
                              const SecretKeySeedBase& kwk,
                              const InitUserPersistentAuthOptions& options) {
  const int64_t client_time = gctx.GetClock()->UTCnow();
  const jexobox::signing::PublicKey public_key = key.PublicSigningKey();
  const jexobox::signing::DetachedSig sig =
      key.Sign(CtxStrPostDeviceKeyWOOF,
               postDeviceKeySigHash(gctx.GetUID(), identifier, client_time, public_key));
  gctx.GetJBClient()->PostDeviceKey(ctx, identifier, public_key, client_time, sig, kwk,
                                    options.is_ephemeral, options.is_anonymous);
}

}  // namespace jexobase
