#pragma once

namespace jexobase::testing_util {

// SQLite's own frees (its page cache, statement and record buffers) are
// left out of the freed-memory watch: the database does not wipe what it
// frees, a known limit of the system (stored user records hold seeds), so
// every write of a record would otherwise be a finding. Wraps the
// allocator SQLite uses; must run before SQLite is first initialised (at
// static initialisation of the test program). False when SQLite was
// already initialised, and nothing changed.
bool LeaveSQLiteFreesUnwatched();

}  // namespace jexobase::testing_util
