// A stored user record carries the per-user-key seeds and escrowed device
// keys. A record that stops parsing part way (cut on disk, or written by a
// build that added a field this one misreads) has already put those
// secrets into the state being parsed when the parse fails: whichever path
// reads it, no block freed on the way may still hold one.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/db_test_support.h"
#include "runtime/localstorage/sqlite_kv_store.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/stored_user_chain_state.h"
#include "sigchain/user_sigchain_state.h"
#include "support/freed_memory_watch.h"
#include "support/telltale.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using testing::Telltale;
using testing::TempDir;
using testing::TestUserContext;
using testing_util::FreedMemoryWatch;

TEST(SigchainFreedSecretsTest, ARecordThatStopsParsingAfterItsSecretsLeavesThemNowhere) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  TempDir dir;
  const DeviceKey device_key = DeviceKey::KeyGen();
  TestUserContext user("u1");
  user.OpenDatabaseFile(dir.str(), device_key);
  SigchainStorage storage(&user.gctx);
  localstorage::Cache cache(&user.gctx);

  const std::string seed = Telltale(0x31, 32);
  const std::string escrowed = Telltale(0x52, 64);
  client::UserChainState state;
  state.mutable_user_id()->set_uid("u1");
  (*state.mutable_puk_secrets())[1].set_seed(seed);
  (*state.mutable_escrow_device_keys())[2] = escrowed;
  // The secrets, then a field that claims more bytes than follow.
  std::string record = SerializeStoredUserChainState(state);
  record.append("\x0a\x7f", 2);
  const std::vector<uint8_t> stored(record.begin(), record.end());

  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"parsed on its own", [&] { EXPECT_ANY_THROW(ParseStoredUserChainState(record)); }},
      {"fetched from the store",
       [&] {
         user_sigchain::State out(client::UserChainState{});
         EXPECT_FALSE(storage.FetchUser(user.ctx, UserID("u1"), &out));
       }},
      {"checked by a store over it",
       [&] {
         storage.StoreUser(user.ctx, UserID("u1"), user_sigchain::State(client::UserChainState{}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.Set(user.ctx, StoredUserChainStateKey("u1"), stored);
    const std::vector<std::vector<uint8_t>> patterns{{seed.begin(), seed.end()},
                                                     {escrowed.begin(), escrowed.end()}};
    const FreedMemoryWatch watch(patterns);
    c.read();
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
