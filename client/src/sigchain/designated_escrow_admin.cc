#include "sigchain/designated_escrow_admin.h"

#include <string>
#include <utility>

#include "api/group_member_type.h"
#include "core/client_exception.h"
#include "core/labeling_logger.h"
#include "runtime/global_context.h"
#include "sigchain/i_user_loader.h"
#include "sigchain/load_user_arg.h"
#include "sigchain/parse_stored_types.h"
#include "sigchain/user.h"
#include "sigchain/user_loader_error_codes.h"

namespace jexobase {

std::optional<DesignatedEscrowAdminInfo> LoadDesignatedEscrowAdmin(
    const std::shared_ptr<Context>& ctx, GlobalContext* gctx, const User& user,
    const LoadUserArg& arg) {
  const LabelingLogger logger(gctx->GetLog(), "UserLoader");
  const auto log = [&](int line, const std::string& msg) {
    logger.Log(ctx, nullptr, "LoadDesignatedEscrowAdmin", line, msg, LogLevel_Debug);
  };

  const raradiver::v1::GroupMember admin = user.AccountChain()->get_escrow_admin();
  if (admin.id().empty()) return std::nullopt;
  if (admin.type().enum_value() != static_cast<int64_t>(GroupMemberType::USER)) {
    throw ClientException(1, "LoadDesignatedEscrowAdmin: Non-user escrow admin not supported",
                          kUserLoaderRefusal);
  }
  const UserID admin_id(admin.id());
  if (admin_id == user.GetUserID()) {
    log(__LINE__, "escrow admin is the same as user, returning none");
    return std::nullopt;
  }

  LoadUserArg admin_arg = LoadUserArg(admin_id).SetNeedAccount(true);
  if (arg.GetEscrowForceLatest()) admin_arg = admin_arg.SetForceLatest();
  const std::shared_ptr<const User> loaded = gctx->GetUserLoader()->LoadUser(ctx, admin_arg);

  const std::optional<PUKPublicHalf> earliest = loaded->GetEarliestAccessiblePUKInLockdownMode();
  if (!earliest) {
    log(__LINE__, "EA is not in lockdown mode or doesn't have a PUK, returning none");
    return std::nullopt;
  }
  std::optional<PUKPublicHalf> latest = loaded->GetLatestPUKPublicHalf(false);
  if (!latest) {
    log(__LINE__, "GetLatestPUKPublicHalf returned none");
    return std::nullopt;
  }
  return DesignatedEscrowAdminInfo{
      {admin.id(), parse_group_member_type(admin.type().enum_value()), latest->Generation(),
       loaded->Fingerprint(), earliest->Generation()},
      std::move(*latest)};
}

}  // namespace jexobase
