#pragma once

// Verifying key-server answers for one user through the loader, on a
// per-user context over a real SQLCipher file: a loader whose nested load of
// the signed-in user (the escrow admin) answers with a prepared user.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raradiver/v1/raradiver_p2.pb.h"
#include "runtime/db_test_support.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/sigchain_storage.h"
#include "sigchain/user.h"
#include "support/account_member.h"
#include "support/test_user_context.h"
#include "support/testable_user_loader.h"
#include "zududur/cpp/device_key.h"

namespace jexobase::testing {

// The loader open to tests, whose nested load (of the signed-in user, the
// escrow admin) answers with `escrow_admin` (or throws without one) and
// records its requests.
class VerifyingLoader : public TestableUserLoader {
 public:
  explicit VerifyingLoader(GlobalContext* gctx) : TestableUserLoader(gctx) {}

  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> LoadUserBatch(
      const std::shared_ptr<Context>& ctx,
      const std::unordered_map<UserID, LoadUserArg>& args) override;

  std::shared_ptr<const User> escrow_admin;
  std::vector<LoadUserArg> nested_loads;
};

// The refusal `load` throws, as the host is told it; empty when it loads.
std::string RefusalOf(const std::function<void()>& load);

// What one verification left: the task's user and the error, if any.
struct Verified {
  std::shared_ptr<User> user;
  std::exception_ptr error;

  // Rethrows the error.
  void Rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// A context of the same user at the same key server whose database is in
// memory, or a file of its own in `dir` (a persistent device's, which a
// later shadow of that device reopens), with the context `witness` as its
// floor witness, as the service sets up a shadow beside its own: its loader
// verifies answers there.
struct WitnessedContext {
  // `before_open`, if given, runs on the context before its database opens.
  WitnessedContext(GlobalContext& witness, const std::string& uid, const std::string& dir = "",
                   const std::function<void(TestUserContext&)>& before_open = nullptr);

  TestUserContext user;
  // Made once the database is open.
  std::unique_ptr<VerifyingLoader> loader;
};

class FetchedUserTest : public ::testing::Test {
 protected:
  // The signed-in user is kOwn.
  static inline const std::string kOwn = "alice";

  FetchedUserTest();
  ~FetchedUserTest() override;

  // One verification of `response` for `arg` on top of `held` (none: from
  // scratch), as the pipeline runs it: through a task on a cache entry.
  Verified Verify(const LoadUserArg& arg, const raradiver::v1::GetSigchainResponse& response,
                  std::shared_ptr<User> held = nullptr, bool account_reload = false);
  // The same on a context of the caller's (one per thread).
  Verified VerifyOn(const std::shared_ptr<Context>& on, const LoadUserArg& arg,
                    const raradiver::v1::GetSigchainResponse& response, std::shared_ptr<User> held,
                    bool account_reload);
  // The same in `shadow`, whose floor witness is this fixture's context
  // (NewWitnessedContext).
  Verified VerifyIn(WitnessedContext& shadow, const LoadUserArg& arg,
                    const raradiver::v1::GetSigchainResponse& response);
  // A shadow's context beside this fixture's, both at one key server; its
  // database is in memory, or the file in `dir`.
  std::unique_ptr<WitnessedContext> NewWitnessedContext(
      const std::string& dir = "",
      const std::function<void(TestUserContext&)>& before_open = nullptr);

  // The stored user record, read by a storage of its own; none when absent.
  std::optional<client::UserChainState> StoredUser(const std::string& uid);
  std::optional<std::string> StoredTail(ChainType type, const std::string& iden);

  // The messages logged by the loader in `function` / at `level` with
  // `text` in them.
  std::vector<std::string> Logged(const std::string& function) const;
  std::vector<std::string> LoggedAt(LogLevel level, const std::string& text) const;

  const std::shared_ptr<Context>& ctx() { return user_.ctx; }
  GlobalContext& gctx() { return user_.gctx; }

  TempDir dir_;
  TestUserContext user_{kOwn};
  std::unique_ptr<VerifyingLoader> loader_;
};

}  // namespace jexobase::testing
