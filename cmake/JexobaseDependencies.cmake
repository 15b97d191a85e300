# Every third-party package the library and its tests use, found once here.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(Protobuf 3.21 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Microsoft.GSL REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Some benchmarks and fuzz targets run over the shared test fakes, which
# report through GoogleTest.
if(JEXOBASE_BUILD_TESTS OR JEXOBASE_BUILD_BENCH OR JEXOBASE_BUILD_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(JEXOBASE_BUILD_TESTS)
  include(GoogleTest)
endif()
if(JEXOBASE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
