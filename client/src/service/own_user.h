#pragma once

#include <memory>

#include "sigchain/load_user_arg.h"

namespace jexobase {

class Context;
class GlobalContext;
class User;

// The load of the signed-in user's chain as the key server has it now,
// fetched and verified: a cached chain is never recent enough for an
// operation that changes it.
LoadUserArg LatestOwnUserArg(const GlobalContext& gctx);
// That load through the context's user loader; a failure is thrown.
std::shared_ptr<const User> LoadLatestOwnUser(const std::shared_ptr<Context>& ctx,
                                              const GlobalContext& gctx);

// Whether the current device must review the chain before it may change it:
// the device has not approved everything up to the chain's newest device, or
// the signature-chain inbox holds unread items (asked only when the device
// is stable).
bool ReviewIsPending(const std::shared_ptr<Context>& ctx, const GlobalContext& gctx,
                     const User& user);

}  // namespace jexobase
