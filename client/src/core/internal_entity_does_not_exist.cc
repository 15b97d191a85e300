#include "core/internal_entity_does_not_exist.h"

namespace jexobase {

InternalEntityDoesNotExist::InternalEntityDoesNotExist(const std::string& address)
    : WithOwnCopy(10001, "no internal entity exists for: " + address,
                  static_cast<InternalErrorExtendedCode>(26),
                  EXCEPTION_TYPE_ENTITY_DOES_NOT_EXIST) {}

InternalEntityDoesNotExist::~InternalEntityDoesNotExist() = default;

}  // namespace jexobase
