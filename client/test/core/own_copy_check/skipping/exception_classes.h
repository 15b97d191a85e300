#pragma once

// Exception classes the check must refuse, each a way to skip
// WithOwnCopy, beside two it must let pass. Never compiled.

#include <stdexcept>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase::own_copy_check {

// Copies as InternalError, cut down.
class OverALibraryException : public InternalError {
 public:
  using InternalError::InternalError;
};

// Has no copy of its own at all.
class OverAStandardException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Names another class as the one it copies as.
class NamingAnother
    : public WithOwnCopy<InternalError,
                         InternalError> {
 public:
  using WithOwnCopy::WithOwnCopy;
};

// A struct's base is public unless it says otherwise.
struct OverAStandardOneByDefault : std::logic_error {
  using std::logic_error::logic_error;
};

// Two levels down, over a class that skipped it itself.
class UnderOneThatSkipped final : public jexobase::own_copy_check::OverALibraryException {
 public:
  using OverALibraryException::OverALibraryException;
};

class Sound : public WithOwnCopy<Sound, InternalError> {
 public:
  using WithOwnCopy::WithOwnCopy;
};

// Caught by nothing outside it, so never stored.
class Hidden : private std::exception {};

}  // namespace jexobase::own_copy_check
