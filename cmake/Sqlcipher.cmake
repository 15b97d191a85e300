# SQLCipher 4.5 amalgamation (fetched by the set-up scripts), compiled into the
# library with OpenSSL as its crypto provider. The system libsqlite3 must never
# be linked: it would ignore the key and write plain files.
if(NOT EXISTS "${SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${SQLCIPHER_DIR}; run ./scripts/build or ./scripts/test")
endif()

add_library(sqlcipher STATIC "${SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${SQLCIPHER_DIR}")
# SQLITE_HAS_CODEC is public: sqlite3.h declares sqlite3_key only with it.
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
set_target_properties(sqlcipher PROPERTIES C_VISIBILITY_PRESET hidden)
target_compile_options(sqlcipher PRIVATE -w)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
# A fuzz build leaves it out of the coverage and optimises it: no fuzz target
# varies the statements, only the values bound to them, so its edges would
# give the fuzzer nothing to steer by, while counting them and running the
# parser unoptimised cost each input more than the library's own work.
if(JEXOBASE_BUILD_FUZZ)
  target_compile_options(sqlcipher PRIVATE -fno-sanitize=fuzzer-no-link -O2)
endif()
