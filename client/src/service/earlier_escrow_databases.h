#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/db/user_db.h"

namespace jexobase {

class Context;
class SigchainStorage;

// The bare names of the database files earlier releases kept for one-shot
// borrows by the users whose chains `storage` holds. A borrowing context
// opened its database in a file named by its user and the escrow device it
// borrowed, in the service's cache directory and of the service's key-server
// kind (`service`): one name for each escrow device, current or revoked, of
// each user. No other device is ever named, so no stored device's file is.
std::vector<std::string> EarlierEscrowDatabaseNames(const std::shared_ptr<Context>& ctx,
                                                    const SigchainStorage& storage,
                                                    const db::UserDBLocation& service);

}  // namespace jexobase
