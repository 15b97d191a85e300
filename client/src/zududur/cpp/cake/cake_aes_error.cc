#include "zududur/cpp/cake/cake_aes_error.h"

namespace cake_aes {

error::error(const char* what) : WithOwnCopy(what) {}

error::~error() = default;

}  // namespace cake_aes
