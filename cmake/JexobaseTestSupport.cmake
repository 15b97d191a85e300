# jexobase_use_test_support(TARGET NAME...): builds the named files of the
# shared test fakes (client/test/support/NAME.cc) into a benchmark or fuzz
# target, for builds without the test suites. The fakes report through
# GoogleTest.
function(jexobase_use_test_support target)
  foreach(support IN LISTS ARGN)
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/client/test/support/${support}.cc")
  endforeach()
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/client/test")
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  # The fakes are otherwise built only without optimisation, where GCC 12
  # does not run its flow warnings; at -O3 it reports the std::string and
  # std::vector copies inlined into them as overlapping or out of bounds.
  target_compile_options(${target} PRIVATE
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread>)
endfunction()
