#pragma once

#include <string>

#include "core/internal_error.h"
#include "core/own_copy.h"

namespace jexobase::db {

// Every failure of the database wrapper: an InternalError with code 9001 and
// extended code 35 that also keeps the SQLite result code (0 for the
// wrapper's own checks).
class Error : public WithOwnCopy<Error, InternalError> {
 public:
  // The message is what, ": " and SQLite's text for rc.
  Error(const std::string& what, int rc);
  // A check of the wrapper itself: the message as given, result code 0.
  explicit Error(const std::string& message);
  ~Error() override;

  int get_rc() const { return rc_; }
  // Whether the statement failed for another connection held the file
  // locked (SQLITE_BUSY, SQLITE_LOCKED).
  bool IsBusy() const;

 private:
  int rc_;
};

}  // namespace jexobase::db
