#pragma once

#include "core/internal_error_extended_code.h"

namespace jexobase {

// The extended code of every refusal of the user loader: shut down, a stored
// tail the answer dropped, an escrow box that does not belong to the chain.
inline constexpr auto kUserLoaderRefusal = static_cast<InternalErrorExtendedCode>(120);

}  // namespace jexobase
