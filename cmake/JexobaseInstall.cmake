# What `cmake --install` puts under the prefix for a host project:
#   lib/libjexobase_shared.so
#   include/jexobase/<area>/*.h           the public headers (JexobasePublicHeaders)
#   lib/cmake/jexobase/                   jexobaseConfig.cmake, its version file and
#                                         the imported target jexobase::jexobase_shared
#   lib/pkgconfig/jexobase.pc
# The headers name each other by area ("core/export.h", "api/i_service.h"),
# names too generic to share a prefix's include directory with other
# packages, so they sit one directory down and that directory is what the
# package puts on the host's include path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(JexobasePublicHeaders)

set(_jexobase_src "${PROJECT_SOURCE_DIR}/client/src")

# The package's version is the library's own (the one it logs at start-up).
file(STRINGS "${_jexobase_src}/util/sem_ver.h" _jexobase_semver REGEX "g_semversion\\{")
if(NOT _jexobase_semver MATCHES "\\{([0-9]+), *([0-9]+), *([0-9]+)\\}")
  message(FATAL_ERROR "No library version in util/sem_ver.h")
endif()
set(JEXOBASE_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_jexobase_src}/util/sem_ver.h")

set(JEXOBASE_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/jexobase")
set(JEXOBASE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/jexobase")

# The public headers use C++20 (ranges, concepts).
target_compile_features(jexobase_shared INTERFACE cxx_std_20)
target_include_directories(jexobase_shared INTERFACE
                           "$<INSTALL_INTERFACE:${JEXOBASE_INSTALL_INCLUDEDIR}>")
install(TARGETS jexobase_shared EXPORT jexobaseTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")

jexobase_public_headers(JEXOBASE_PUBLIC_HEADERS "${_jexobase_src}")
foreach(header IN LISTS JEXOBASE_PUBLIC_HEADERS)
  get_filename_component(area "${header}" DIRECTORY)
  install(FILES "${_jexobase_src}/${header}" DESTINATION "${JEXOBASE_INSTALL_INCLUDEDIR}/${area}")
endforeach()

install(EXPORT jexobaseTargets NAMESPACE jexobase:: DESTINATION "${JEXOBASE_INSTALL_CMAKEDIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/jexobaseConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/jexobaseConfig.cmake"
                              INSTALL_DESTINATION "${JEXOBASE_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/jexobaseConfigVersion.cmake"
                                 VERSION "${JEXOBASE_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/jexobaseConfig.cmake"
              "${PROJECT_BINARY_DIR}/jexobaseConfigVersion.cmake"
        DESTINATION "${JEXOBASE_INSTALL_CMAKEDIR}")

# The .pc file finds the prefix from its own place, so the tree may move.
file(RELATIVE_PATH JEXOBASE_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" JEXOBASE_PC_TO_PREFIX "${JEXOBASE_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/jexobase.pc.in" "${PROJECT_BINARY_DIR}/jexobase.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/jexobase.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
