#include "sigchain/unreadable_tail.h"

#include "sigchain/user_loader_error_codes.h"

namespace jexobase {

UnreadableTail::UnreadableTail(const std::string& message)
    : WithOwnCopy(1, message, kUserLoaderRefusal) {}

UnreadableTail::~UnreadableTail() = default;

}  // namespace jexobase
