// A user that another library instance loaded arrives with its per-user-key
// seeds and, for an escrow admin, the escrowed device keys: however the answer is read back (whole,
// with an entry cut after a seed, alongside an entry that does not parse) and once the users go, no
// block freed on the way still holds a seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sigchain/user.h"
#include "sigchain/user_load_answers.h"
#include "sigchain/user_load_rpc.h"
#include "support/forged_puk.h"
#include "support/freed_memory_watch.h"
#include "support/test_user_context.h"

namespace jexobase {
namespace {

using testing::TestUserContext;
using testing::UserEntry;
using testing_util::FreedMemoryWatch;

TEST(SigchainFreedSecretsTest, ALoadedUsersSecretsAreLeftNowhereHoweverItsAnswerIsRead) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  TestUserContext tc("alice");
  const std::string seed = testing::ForgePuk(0x31).seed;
  // A field that claims more bytes than follow, after the user and its seed.
  const std::string cut_field("\x0a\x7f", 2);
  client::LoadUserErrorOrResult cut = UserEntry("carol", true);
  cut.mutable_payload()->append(cut_field);
  // An escrow admin's own user also carries the escrowed device's key.
  std::string escrowed_key(66, '\0');
  for (std::size_t i = 0; i < escrowed_key.size(); ++i) {
    escrowed_key[i] = static_cast<char>(0x40 + 3 * i);
  }
  client::UserChainState admin = testing::AliceState();
  (*admin.mutable_escrow_device_keys())[2] = escrowed_key;
  client::LoadUserErrorOrResult escrow_admin;
  escrow_admin.set_is_error(false);
  escrow_admin.set_payload(testing::Answer(admin).SerializeAsString());
  client::LoadUserErrorOrResult garbled;
  garbled.set_is_error(false);
  garbled.set_payload("\xff\xff\xff");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, client::LoadUserErrorOrResult>> entries;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"a whole answer", {{"bob", UserEntry("bob", true)}}, true},
      {"an entry cut after its seed", {{"carol", cut}}, false},
      {"an escrow admin with an escrowed device key", {{"alice", escrow_admin}}, true},
      {"a user beside an entry that does not parse",
       {{"bob", UserEntry("bob", true)}, {"zed", garbled}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::LoadUserBatchRPCResponse answer;
    for (const auto& [uid, entry] : c.entries) (*answer.mutable_resp())[uid] = entry;
    const std::vector<std::vector<uint8_t>> patterns{{seed.begin(), seed.end()},
                                                     {escrowed_key.begin(), escrowed_key.end()}};
    const FreedMemoryWatch watch(patterns);
    bool parsed = false;
    try {
      parsed = !unmarshalUserLoadBatchRPC(&tc.gctx, answer, c.entries.size()).empty();
    } catch (const std::exception&) {
    }
    EXPECT_EQ(parsed, c.parses);
    EXPECT_EQ(watch.Hits(), 0);
  }
}

}  // namespace
}  // namespace jexobase
