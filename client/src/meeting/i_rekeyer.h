#pragma once

#include <memory>

#include "core/error_desc.h"

namespace jexobase {

class Context;

// What the rekey controller calls back into: the meeting that makes a new
// full key and boxes it for every keyed participant.
class IRekeyer {
 public:
  virtual ~IRekeyer() = default;
  // One rekey pass; may throw, and the controller then runs another.
  virtual void Rekey(const std::shared_ptr<Context>& ctx) = 0;
  virtual void OnJexobaseError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) = 0;
};

}  // namespace jexobase
