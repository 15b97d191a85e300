#include "sigchain/reloading_user_loader.h"

#include <exception>
#include <set>
#include <utility>

#include "core/exception_to_error_desc.h"
#include "core/http_response_exception.h"
#include "core/internal_error.h"
#include "core/invalid_load_user_arg_exception.h"
#include "core/settled_key_read.h"
#include "ipc/error_desc_to_exception.h"
#include "raradiver/v1/events.pb.h"
#include "runtime/global_context.h"
#include "sigchain/user.h"
#include "telemetry/telemetry.h"
#include "util/user_has_no_sigchain.h"

namespace jexobase {

namespace {

// A load refused for these reasons fails the same way from scratch.
bool isPermanentFailure(ExceptionType type) {
  return type == EXCEPTION_TYPE_HTTP_RESPONSE || type == EXCEPTION_TYPE_USER_HAS_NO_SIGCHAIN ||
         type == EXCEPTION_TYPE_INVALID_LOAD_USER_ARG;
}

bool mayReload(const LoadUserArg& arg) { return !arg.NoNetwork() && !arg.FromScratch(); }

// Runs `read` on `ctx` carrying its settled key, and again when a rotation
// overtook it.
template <typename Read>
auto withSettledKey(const std::shared_ptr<Context>& ctx, const Read& read) {
  return ReadWithSettledKey(
      *ctx,
      [&](const Context::ReadKeySource::Settled* since) { return ctx->SettleDeviceKey(since); },
      [&](const Context::ReadKeySource::Settled&) { return read(); });
}

}  // namespace

ReloadingUserLoader::ReloadingUserLoader(GlobalContext* gctx, std::unique_ptr<IUserLoader>&& inner)
    : Contextified(gctx),
      LabelingLogger(Contextified::GetLog(), "ReloadingUserLoader"),
      inner_(std::move(inner)) {}

ReloadingUserLoader::~ReloadingUserLoader() = default;

void ReloadingUserLoader::Shutdown(const std::shared_ptr<Context>& ctx) { inner_->Shutdown(ctx); }

std::string ReloadingUserLoader::DebugUser(const std::shared_ptr<Context>& ctx, const UserID& uid,
                                           const raradiver::v1::SigchainToken& token) {
  return withSettledKey(ctx, [&] { return inner_->DebugUser(ctx, uid, token); });
}

const RetrySettings& ReloadingUserLoader::GetRetrySettings() const {
  return inner_->GetRetrySettings();
}

std::exception_ptr ReloadingUserLoader::ownUserKeyFailure(
    const std::shared_ptr<const User>& user) const {
  if (!user || user->GetUserID() != GCtx()->GetUID() || GCtx()->GetJBDeviceIDAllowEmpty().empty()) {
    return nullptr;
  }
  try {
    user->GetAccessiblePUKs();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void ReloadingUserLoader::queuePUKMissing(const std::shared_ptr<Context>& ctx,
                                          const ErrorDesc& error) const {
  if (GCtx()->HasTelemetry()) {
    GCtx()->GetTelemetry()->QueueUnexpectedError(ctx, MeetingUserID(), UserID(), MeetingUserID(),
                                                 "", raradiver::v1::UE_PUK_MISSING,
                                                 ipc_exim::ErrorDescToException(error));
  }
}

std::shared_ptr<const User> ReloadingUserLoader::LoadUser(const std::shared_ptr<Context>& ctx,
                                                          const LoadUserArg& arg) {
  return withSettledKey(ctx, [&] { return loadUser(ctx, arg); });
}

ReloadingUserLoader::BatchResult ReloadingUserLoader::LoadUserBatch(
    const std::shared_ptr<Context>& ctx, const std::unordered_map<UserID, LoadUserArg>& args) {
  return withSettledKey(ctx, [&] { return loadUserBatch(ctx, args); });
}

std::shared_ptr<const User> ReloadingUserLoader::loadUser(const std::shared_ptr<Context>& ctx,
                                                          const LoadUserArg& arg) {
  try {
    std::shared_ptr<const User> user = inner_->LoadUser(ctx, arg);
    if (const std::exception_ptr failure = ownUserKeyFailure(user)) {
      queuePUKMissing(ctx, ExceptionToErrorDesc("LoadUser", failure));
      std::rethrow_exception(failure);
    }
    return user;
  } catch (const HTTPResponseException&) {
    throw;
  } catch (const UserHasNoSigchain&) {
    throw;
  } catch (const InvalidLoadUserArgException&) {
    throw;
  } catch (const InternalError& e) {
    Log(ctx, nullptr, "LoadUser", __LINE__,
        "InternalError thrown on call to LoadUser with message: " + e.get_error_msg() +
            " and error code: " + std::to_string(e.get_error_code()),
        LogLevel_Default);
    if (!mayReload(arg)) throw;
  }
  Log(ctx, nullptr, "LoadUser", __LINE__, "Reloading the user from scratch...", LogLevel_Debug);
  // Final: neither its failure nor its user is looked at again.
  return inner_->LoadUser(ctx, LoadUserArg(arg).SetFromScratch(true));
}

ReloadingUserLoader::BatchResult ReloadingUserLoader::loadUserBatch(
    const std::shared_ptr<Context>& ctx, const std::unordered_map<UserID, LoadUserArg>& args) {
  BatchResult results = inner_->LoadUserBatch(ctx, args);
  std::set<UserID> to_reload;
  for (auto& [uid, entry] : results) {
    const auto request = args.find(uid);
    if (request == args.end()) continue;
    if (!entry.is_result()) {
      const std::shared_ptr<ExceptionInfo> info = entry.get_error().get_exception_info();
      if (info && mayReload(request->second) && !isPermanentFailure(info->get_exception_type())) {
        to_reload.insert(uid);
      }
      continue;
    }
    const std::exception_ptr failure = ownUserKeyFailure(entry.get_result());
    if (!failure) continue;
    ErrorDesc error = ExceptionToErrorDesc("LoadUserBatch", failure);
    Log(ctx, nullptr, "LoadUserBatch", __LINE__,
        "own user " + uid + " lacks keys with message: " + error.get_error_msg() +
            " and error code: " + std::to_string(error.get_error_code()),
        LogLevel_Default);
    queuePUKMissing(ctx, error);
    if (mayReload(request->second)) to_reload.insert(uid);
    entry = std::move(error);
  }
  if (to_reload.empty()) return results;

  Log(ctx, nullptr, "LoadUserBatch", __LINE__, "Reloading specified users from scratch...",
      LogLevel_Debug);
  std::unordered_map<UserID, LoadUserArg> retries;
  for (const UserID& uid : to_reload) {
    retries.emplace(uid, LoadUserArg(args.at(uid)).SetFromScratch(true));
  }
  for (auto& [uid, entry] : inner_->LoadUserBatch(ctx, retries)) {
    results.insert_or_assign(uid, std::move(entry));
  }
  return results;
}

}  // namespace jexobase
