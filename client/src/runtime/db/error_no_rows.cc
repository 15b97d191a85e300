#include "runtime/db/error_no_rows.h"

namespace jexobase::db {

ErrorNoRows::ErrorNoRows(const std::string& what, int rc) : WithOwnCopy(what, rc) {}

ErrorNoRows::~ErrorNoRows() = default;

}  // namespace jexobase::db
