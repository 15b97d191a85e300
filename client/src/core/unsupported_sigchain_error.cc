#include "core/unsupported_sigchain_error.h"

#include <string>

#include "core/enum_names.h"

namespace jexobase {

UnsupportedSigchainError::UnsupportedSigchainError(long link_type, ChainType const& chain_type)
    : WithOwnCopy(20004,
                  "unsupported link type " + std::to_string(link_type) + " on chain type " +
                      to_string(chain_type),
                  EXT_CODE_NONE) {}

UnsupportedSigchainError::~UnsupportedSigchainError() = default;

}  // namespace jexobase
