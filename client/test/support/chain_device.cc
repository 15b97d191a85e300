/*
 * Sets up a key server test environment as one signed-in device and reaches everything else
 * through that environment's global context. The constructor gives the context a device id, an
 * in-memory database, a user loader and an inbox; Load then goes through that loader, while UseKey
 * and key work on the worker context taken from the same environment.
 */
#include "support/chain_device.h"

#include "core/context.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "support/proto_user_id.h"
#include "support/recording_inbox_storage.h"
#include "support/served_chain_user_loader.h"

namespace jexobase::testing {

ChainDevice::ChainDevice(FakeKeyServer& server, const std::string& uid, uint8_t id_byte,
                         RetrySettings settings)
    : env_(uid, server, KeyServerTestEnv::AnotherInstance{}), ctx_(env_.WorkerCtx()) {
  env_.gctx().setJBDeviceID(JBDeviceID(std::string(16, static_cast<char>(id_byte))));
  // A signed-in device has its database: the chain tails it verified live
  // there.
  env_.gctx().setDB(nullptr, ":memory:");
  env_.gctx().setUserLoader(std::make_unique<ServedChainUserLoader>(&env_.gctx(), settings));
  env_.gctx().setSigchainInbox(std::make_unique<SigchainInbox>(
      &env_.gctx(), std::make_unique<RecordingInboxStorage>(&inbox_calls_)));
}

std::shared_ptr<const User> ChainDevice::Load(const std::string& uid) {
  const UserID who(uid.empty() ? std::string(env_.gctx().GetUID()) : uid);
  return env_.gctx().GetUserLoader()->LoadUser(ctx_, LoadUserArg(who));
}

User ChainDevice::Unrooted() {
  // Builds the user in place from an empty starting state and the signed-in uid, without going
  // through the loader.
  return User(&env_.gctx(),
              std::make_unique<user_sigchain::State>(Uid(env_.gctx().GetUID()), true));
}

void ChainDevice::UseKey(const DeviceKey& key) {
  // The key changes on both sides: the context holds the whole key, the server learns only its
  // public signing half.
  ctx_->SetDeviceKey(key);
  env_.server().RegisterDevice(env_.gctx().GetUID(), key.PublicSigningKey());
}

DeviceKey ChainDevice::key() const { return ctx_->GetDeviceKey(); }

JBDeviceID ChainDevice::id() { return env_.gctx().GetJBDeviceID(); }

}  // namespace jexobase::testing
