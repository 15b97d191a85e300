#pragma once

#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "core/labeling_logger.h"
#include "runtime/contextified.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"

namespace jexobase {

// The user loader a signed-in user's context runs with: it wraps the real
// loader and gives a failed load one more try from scratch, verifying the
// user again from nothing instead of from the cached or stored chains. A
// load retried is one that failed with an InternalError other than an HTTP
// answer, a missing chain or a bad request, or that returned the own user
// without a per-user key this device should hold; requests that forbid the
// network or already start from scratch are never retried. Every load
// settles its context's device key first (Context::SettleDeviceKey), before
// any lock is taken: a context made for the device reads with the key no
// rotation under way is about to replace, and a load a rotation overtook
// runs again, retry and all, with the key that rotation installed
// (ReadWithSettledKey).
class ReloadingUserLoader : public Contextified, public IUserLoader, public LabelingLogger {
 public:
  using BatchResult =
      std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>;

  ReloadingUserLoader(GlobalContext* gctx, std::unique_ptr<IUserLoader>&& inner);
  ~ReloadingUserLoader() override;

  ReloadingUserLoader(const ReloadingUserLoader&) = delete;
  ReloadingUserLoader& operator=(const ReloadingUserLoader&) = delete;

  void Shutdown(const std::shared_ptr<Context>& ctx) override;
  std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                       const LoadUserArg& arg) override;
  // Entries for ids that were not requested are returned as they came and
  // never retried.
  BatchResult LoadUserBatch(const std::shared_ptr<Context>& ctx,
                            const std::unordered_map<UserID, LoadUserArg>& args) override;
  std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                        const raradiver::v1::SigchainToken& token) override;
  const RetrySettings& GetRetrySettings() const override;

 private:
  // One run of each load, with the key its context carries; logged under
  // the entry point that runs it.
  std::shared_ptr<const User> loadUser(const std::shared_ptr<Context>& ctx, const LoadUserArg& arg);
  BatchResult loadUserBatch(const std::shared_ptr<Context>& ctx,
                            const std::unordered_map<UserID, LoadUserArg>& args);

  // Why this device cannot reach every per-user key of the signed-in user
  // that it is entitled to; null for another user, a context without a
  // device, or a user that passes.
  std::exception_ptr ownUserKeyFailure(const std::shared_ptr<const User>& user) const;
  // The unexpected-error event of a missing per-user key.
  void queuePUKMissing(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) const;

  std::unique_ptr<IUserLoader> inner_;
};

}  // namespace jexobase
