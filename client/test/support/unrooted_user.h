#pragma once

#include <string>

namespace jexobase::testing {

class FakeChainStorage;

// Makes `store` serve `uid` as a user with no user chain yet and an e-mail
// chain (every load of the own user verifies it), and serve each seed box
// posted with the user's chain to the user's own fetches, so that every
// device holds the per-user keys boxed for it.
void ServeUnrootedUser(FakeChainStorage& store, const std::string& uid);

}  // namespace jexobase::testing
