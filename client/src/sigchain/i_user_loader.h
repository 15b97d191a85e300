#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "raradiver/v1/types.pb.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/retry_settings.h"

namespace jexobase {

class Context;
class User;

// Loads, verifies and caches users' signature chains; each per-user context
// holds exactly one.
class IUserLoader {
 public:
  virtual ~IUserLoader() = default;

  // Ends the loader's work.
  virtual void Shutdown(const std::shared_ptr<Context>& ctx) = 0;

  // The loaded, verified user; throws on failure.
  virtual std::shared_ptr<const User> LoadUser(const std::shared_ptr<Context>& ctx,
                                               const LoadUserArg& arg) = 0;

  // One outcome per requested user: a single user's failure is an error in
  // that user's entry, not an exception.
  virtual std::unordered_map<UserID, ErrorOrResult<std::shared_ptr<const User>, ErrorDesc>>
  LoadUserBatch(const std::shared_ptr<Context>& ctx,
                const std::unordered_map<UserID, LoadUserArg>& args) = 0;

  // A human-readable report of the user's chains.
  virtual std::string DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                const raradiver::v1::SigchainToken& token) = 0;

  // The retry settings of the chain writes made on behalf of this loader's
  // user.
  virtual const RetrySettings& GetRetrySettings() const = 0;
};

}  // namespace jexobase
