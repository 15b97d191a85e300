#pragma once

// The secret key material a user chain's state holds: the per-user-key
// seeds this device opened and the escrowed device keys.

#include "client/sigchains.pb.h"

namespace jexobase::user_sigchain {

// Overwrites those secrets in place with zeros, before the message (or the
// part of it) that holds them is destroyed, cleared or assigned to.
void WipeUserChainSecrets(client::UserChainState& state) noexcept;
void WipePerUserKeySecret(client::PerUserKeyFull& secret) noexcept;

}  // namespace jexobase::user_sigchain
