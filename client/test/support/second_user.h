#pragma once

#include <string>

#include "api/user_id.h"

namespace jexobase::testing {

// A user of the genuine key server other than the service's own, with the
// token it accepts for him.
inline const UserID kBob{"bob"};
inline const std::string kBobToken = "bob-token-81c0d4";

}  // namespace jexobase::testing
