#include "devicekeys/device_key_post.h"

#include <cstdint>

#include "core/client_exception.h"
#include "core/clock.h"
#include "core/http_response_exception.h"
#include "core/protocol_constants.h"
#include "raradiver/device_key_statements.h"
#include "raradiver/i_raradiver_client.h"
#include "runtime/global_context.h"
#include "zududur/cpp/key_types.h"

namespace jexobase {

namespace {

constexpr auto kNoKeyServerClient = static_cast<InternalErrorExtendedCode>(63);

}  // namespace

std::shared_ptr<IRaradiverClient> SignedInKeyServerClient(const GlobalContext& gctx,
                                                          const std::string& operation) {
  std::shared_ptr<IRaradiverClient> client = gctx.FindJBClient();
  if (!client) {
    throw ClientException(1, operation + ": InitUserPersistentAuth must be called first",
                          kNoKeyServerClient);
  }
  return client;
}

void PostDeviceKeyToKeyServer(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                              IRaradiverClient& client, const std::string& identifier,
                              const DeviceKey& key, const SecretKeySeedBase& kwk,
                              const InitUserPersistentAuthOptions& options) {
  const int64_t client_time = gctx.GetClock()->UTCnow();
  const jexobox::signing::PublicKey public_key = key.PublicSigningKey();
  const jexobox::signing::DetachedSig sig =
      key.Sign(CtxStrPostDeviceKeyWOOF,
               postDeviceKeySigHash(gctx.GetUID(), identifier, client_time, public_key));
  client.PostDeviceKey(ctx, identifier, public_key, client_time, sig, kwk, options.is_ephemeral,
                       options.is_anonymous);
}

void RevokeDeviceKeyAtKeyServer(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                                IRaradiverClient& client, const std::string& identifier,
                                const DeviceKey& key) {
  const int64_t client_time = gctx.GetClock()->UTCnow();
  const jexobox::signing::PublicKey public_key = key.PublicSigningKey();
  const jexobox::signing::DetachedSig sig = key.Sign(
      CtxStrRevokeDeviceKeyWOOF,
      revokeDeviceKeySigHash(gctx.GetUID(), identifier, client_time, public_key, public_key));
  client.RevokeDeviceKey(ctx, identifier, public_key, public_key, sig, client_time);
}

bool DeviceKeyPostRefused(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HTTPResponseException& e) {
    // A server error may come after the device was stored.
    return e.get_http_status() < 500;
  } catch (...) {
    return false;
  }
}

}  // namespace jexobase
