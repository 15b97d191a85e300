#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/generate_backup_key_result.h"
#include "api/user_id.h"
#include "core/error_desc.h"
#include "core/error_or_result.h"
#include "zududur/cpp/backup_key.h"

namespace jexobase {

class Context;
class Service;

// Where GenerateBackupKey draws its keys: BackupKeyData::KeyGen for the
// service; a test draws keys of its choosing, e.g. with names the chain
// already knows.
using BackupKeyGenerator = std::function<BackupKeyData(const UserID&, const uint32_t&)>;

namespace operation_bodies {

ErrorOrResult<GenerateBackupKeyResult, ErrorDesc> GenerateBackupKeyWith(
    Service& service, const std::shared_ptr<Context>& ctx, const BackupKeyGenerator& generate);

}  // namespace operation_bodies
}  // namespace jexobase
