#include "runtime/db/error.h"

#include <sqlite3.h>

namespace jexobase::db {
namespace {

constexpr int kDBErrorCode = 9001;
constexpr auto kDBExtCode = static_cast<InternalErrorExtendedCode>(35);

std::string WithSqliteText(const std::string& what, int rc) {
  const char* text = sqlite3_errstr(rc);
  return what + ": " + (text != nullptr ? text : "");
}

}  // namespace

Error::Error(const std::string& what, int rc)
    : WithOwnCopy(kDBErrorCode, WithSqliteText(what, rc), kDBExtCode), rc_(rc) {}

Error::Error(const std::string& message) : WithOwnCopy(kDBErrorCode, message, kDBExtCode), rc_(0) {}

Error::~Error() = default;

bool Error::IsBusy() const {
  const int primary = rc_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace jexobase::db
