#pragma once

#include "core/chain_type.h"
#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase {

// A signature chain holds a link of a kind that its chain type does not
// allow or that this library does not know. Code 20004, extended code 0.
class UnsupportedSigchainError : public WithOwnCopy<UnsupportedSigchainError, InternalError> {
 public:
  UnsupportedSigchainError(long link_type, ChainType const& chain_type);
  ~UnsupportedSigchainError() override;
};

}  // namespace jexobase
