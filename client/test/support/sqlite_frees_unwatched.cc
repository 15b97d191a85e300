#include "support/sqlite_frees_unwatched.h"

#include <sqlite3.h>

#include "support/freed_secret_watch.h"

namespace jexobase::testing_util {
namespace {

sqlite3_mem_methods g_sqlite_methods;

void freeUnwatched(void* block) {
  const HostSide host;
  g_sqlite_methods.xFree(block);
}

void* reallocUnwatched(void* block, int size) {
  const HostSide host;
  return g_sqlite_methods.xRealloc(block, size);
}

}  // namespace

bool LeaveSQLiteFreesUnwatched() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_methods) != SQLITE_OK) return false;
  sqlite3_mem_methods unwatched = g_sqlite_methods;
  unwatched.xFree = freeUnwatched;
  unwatched.xRealloc = reallocUnwatched;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &unwatched) == SQLITE_OK;
}

}  // namespace jexobase::testing_util
