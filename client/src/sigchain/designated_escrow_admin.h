#pragma once

// The escrow admin an account designates, loaded for one of its users, so
// that the identity service can tell whether the user's escrow device is
// sealed to the right admin and key.

#include <memory>
#include <optional>

#include "api/basic_escrow_admin_info.h"
#include "sigchain/puk_public_half.h"

namespace jexobase {

class Context;
class GlobalContext;
class LoadUserArg;
class User;

struct DesignatedEscrowAdminInfo : BasicEscrowAdminInfo {
  // The generation latest_puk_generation names.
  PUKPublicHalf latest_puk;
};

// None when the user's account names no admin, when the admin is the user
// itself, or when the admin is not in lockdown mode or has no usable
// per-user key. An admin that is not a user throws ClientException 1/120
// before anything is loaded. The admin is loaded with its account chain
// (and at its latest state when `arg` asks for the escrow admin's latest)
// through the context's user loader, whose errors pass on unchanged.
std::optional<DesignatedEscrowAdminInfo> LoadDesignatedEscrowAdmin(
    const std::shared_ptr<Context>& ctx, GlobalContext* gctx, const User& user,
    const LoadUserArg& arg);

}  // namespace jexobase
