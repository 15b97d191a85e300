#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "sigchain/i_user_loader.h"

namespace jexobase::testing {

// A user loader for tests that need the installed loader only for its retry
// settings or its shutdown: it holds no users, so every load fails. Derive
// from it to observe Shutdown.
class StubUserLoader : public IUserLoader {
 public:
  explicit StubUserLoader(RetrySettings settings = {}) : settings_(settings) {}

  void Shutdown(const std::shared_ptr<Context>&) override {}
  // Throws ClientException.
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  // Every entry an error.
  std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>> LoadUserBatch(
      const std::shared_ptr<Context>& ctx,
      const std::unordered_map<UserID, LoadUserArg>& args) override;
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override;
  const RetrySettings& GetRetrySettings() const override { return settings_; }

 private:
  RetrySettings settings_;
};

}  // namespace jexobase::testing
