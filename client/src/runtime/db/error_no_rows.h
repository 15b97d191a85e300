#pragma once

#include <string>

#include "core/own_copy.h"
#include "runtime/db/error.h"

namespace jexobase::db {

// A query that was to return one row returned none.
class ErrorNoRows : public WithOwnCopy<ErrorNoRows, Error> {
 public:
  ErrorNoRows(const std::string& what, int rc);
  ~ErrorNoRows() override;
};

}  // namespace jexobase::db
