#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/db/user_db.h"

namespace jexobase {

class Context;
class SigchainStorage;

// Of the bare names `present` (files found in the service's cache
// directory), those of the database files earlier releases kept for one-shot
// borrows by the users whose chains `storage` holds. A borrowing context
// opened its database in a file named by its user and the escrow device it
// borrowed, in the service's cache directory and of the service's key-server
// kind (`service`): one name for each escrow device, current or revoked, of
// each user. No other device is ever named, so no stored device's file is.
// Nothing is read when nothing is present.
std::vector<std::string> EarlierEscrowDatabasesAmong(const std::shared_ptr<Context>& ctx,
                                                     const SigchainStorage& storage,
                                                     const db::UserDBLocation& service,
                                                     const std::vector<std::string>& present);

}  // namespace jexobase
