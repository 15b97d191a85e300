// Loading the signed-in user's chains shows the key server the user's
// access token: no load, single or batched, may leave a copy of it in freed
// memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sigchain/load_user_arg.h"
#include "support/freed_memory_watch.h"
#include "support/key_server_test_env.h"
#include "support/mock_raradiver_client.h"
#include "support/testable_user_loader.h"

namespace jexobase {
namespace {

using ::testing::_;
using testing::KeyServerTestEnv;
using testing::MockRaradiverClient;
using ::testing::NiceMock;
using ::testing::Return;
using testing::TestableUserLoader;
using testing_util::FreedMemoryWatch;

// 40 bytes with no repeated run, so that a freed block that holds them can
// only hold a copy of the token.
std::string TelltaleToken() {
  std::string text(40, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + 3 * i);
  return text;
}

class OwnUserTokenWipeTest : public ::testing::Test {
 protected:
  OwnUserTokenWipeTest() {
    env_.gctx().setDB(nullptr, ":memory:");
    // The answers are empty: the loads fail, after their requests were made.
    ON_CALL(*client_, GetAccessToken()).WillByDefault(Return(token_));
    env_.gctx().setJBClient(client_);
    loader_ = std::make_unique<TestableUserLoader>(&env_.gctx());
  }

  KeyServerTestEnv env_;
  const std::string token_ = TelltaleToken();
  const std::shared_ptr<NiceMock<MockRaradiverClient>> client_ =
      std::make_shared<NiceMock<MockRaradiverClient>>();
  std::unique_ptr<TestableUserLoader> loader_;
};

TEST_F(OwnUserTokenWipeTest, LoadsOfTheOwnUserLeaveNoCopyOfTheAccessToken) {
  if (!FreedMemoryWatch::Available()) GTEST_SKIP() << "needs a sanitizer runtime";
  const UserID self(KeyServerTestEnv::kUID);
  const std::unordered_map<UserID, LoadUserArg> batch = {
      {self, LoadUserArg(self).SetForceLatest()},
      {UserID("bob"), LoadUserArg(UserID("bob")).SetForceLatest()}};
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Context>&)> load;
  };
  const std::vector<Case> cases = {{"LoadUser",
                                    [&](const std::shared_ptr<Context>& ctx) {
                                      try {
                                        loader_->LoadUser(ctx, LoadUserArg(self).SetForceLatest());
                                      } catch (...) {
                                      }
                                    }},
                                   {"LoadUserBatch", [&](const std::shared_ptr<Context>& ctx) {
                                      loader_->LoadUserBatch(ctx, batch);
                                    }}};
  EXPECT_CALL(*client_, GetSigchain(_, _)).Times(::testing::AtLeast(1));
  EXPECT_CALL(*client_, GetSigchainBatch(_, _)).Times(::testing::AtLeast(1));
  const std::shared_ptr<Context> ctx = env_.WorkerCtx();
  // Named, so that the pattern's own copy is not freed under the watch.
  const std::vector<std::vector<uint8_t>> patterns{{token_.begin(), token_.end()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FreedMemoryWatch watch(patterns);
    c.load(ctx);
    EXPECT_EQ(watch.Hits(), 0);
  }
  loader_->Shutdown(ctx);
}

}  // namespace
}  // namespace jexobase
