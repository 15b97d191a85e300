#pragma once

#include <memory>

#include "support/stub_user_loader.h"

namespace jexobase {
class GlobalContext;
}

namespace jexobase::testing {

// A user loader for tests that post links: each load fetches the user's
// whole user chain through the context's key-server client, verifies it
// link by link with the user-chain builder (own links reach the context's
// inbox) and opens the served seed boxes sealed to the request's device
// key. Nothing is cached; batches and reports stay the stub's.
class ServedChainUserLoader : public StubUserLoader {
 public:
  explicit ServedChainUserLoader(GlobalContext* gctx, RetrySettings settings = {})
      : StubUserLoader(settings), gctx_(gctx) {}

  // A seed box for this device that does not open throws.
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;

 private:
  GlobalContext* gctx_;
};

}  // namespace jexobase::testing
