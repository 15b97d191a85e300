#pragma once

#include "core/internal_error_extended_code.h"

namespace jexobase::jxmail {

// Extended code of the entity queries' refusals (a missing key, seed or
// seqno).
inline constexpr auto kEntityQueryFailed = static_cast<InternalErrorExtendedCode>(76);

}  // namespace jexobase::jxmail
