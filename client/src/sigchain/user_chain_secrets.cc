/*
 * Wipes one per-user-key seed directly and hands a whole chain state to `WipeSecrets`.
 */
#include "sigchain/user_chain_secrets.h"

#include <string>

#include "ipc/rpc_secrets.h"
#include "zududur/cpp/key_types.h"

namespace jexobase::user_sigchain {
namespace {

void wipe(std::string& bytes) noexcept { jexobox::util::wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace

void WipePerUserKeySecret(client::PerUserKeyFull& secret) noexcept {
  // `mutable_seed` would mark an absent seed as present, so presence is tested first.
  if (secret.has_seed()) wipe(*secret.mutable_seed());
}

void WipeUserChainSecrets(client::UserChainState& state) noexcept { WipeSecrets(state); }

}  // namespace jexobase::user_sigchain
