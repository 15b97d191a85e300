#include "util/unknown_user_error.h"

#include <string>

namespace jexobase {

UnknownUserError::UnknownUserError(UserID const& uid, std::size_t count)
    : WithOwnCopy(
          1006,
          "unknown user when fetching global context: " + static_cast<const std::string&>(uid) +
              " gctxs_.size()=" + std::to_string(count),
          EXT_CODE_UNKNOWN_USER) {}

UnknownUserError::~UnknownUserError() = default;

}  // namespace jexobase
