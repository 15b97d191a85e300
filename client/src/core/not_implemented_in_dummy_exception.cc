#include "core/not_implemented_in_dummy_exception.h"

namespace jexobase {

NotImplementedInDummyException::NotImplementedInDummyException(const std::string& op)
    : WithOwnCopy(1, op + " not implemented in dummy", EXT_CODE_NOT_IMPLEMENTED_IN_DUMMY) {}

NotImplementedInDummyException::~NotImplementedInDummyException() = default;

}  // namespace jexobase
