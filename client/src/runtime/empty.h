#pragma once

namespace jexobase {

// The value of a one-shot result that carries no data: only whether, and
// how, something finished.
struct Empty {};

}  // namespace jexobase
