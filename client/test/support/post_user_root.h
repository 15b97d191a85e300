#pragma once

#include <memory>
#include <string>

namespace jexobase {
class Context;
class GlobalContext;
}  // namespace jexobase

namespace jexobase::testing {

class FakeChainStorage;

// Posts the root of the chain of `gctx`'s user from its device (a desktop
// named `name`; `ctx` carries the device's key), with no account and an
// e-mail address whose e-mail chain `store` serves with the user's chains,
// as every load of the own user verifies it.
void PostUserRoot(FakeChainStorage& store, GlobalContext& gctx, const std::shared_ptr<Context>& ctx,
                  const std::string& name);

}  // namespace jexobase::testing
