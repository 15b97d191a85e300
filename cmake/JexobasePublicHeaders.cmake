# The headers a host compiles against: every header in client/src/api/ and
# the ground pieces of client/src/core/ that they include, followed to
# the end. Configuration fails when a public header reaches something a host
# cannot have: a generated message header, a third-party header, a header of
# another area or a file that does not exist. scripts/check_layers holds the
# same rule for every build; this is the installed set's own guard.

# jexobase_public_headers(OUT SRC_DIR): OUT receives the public headers as
# paths relative to SRC_DIR (client/src), sorted.
function(jexobase_public_headers out src_dir)
  file(GLOB todo RELATIVE "${src_dir}" CONFIGURE_DEPENDS "${src_dir}/api/*.h")
  set(seen "")
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${header}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src_dir}/${header}")
    file(STRINGS "${src_dir}/${header}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(included "${CMAKE_MATCH_1}")
        if(included MATCHES "\\.pb\\.h$")
          message(FATAL_ERROR "Public header ${header} includes the generated ${included}")
        elseif(NOT included MATCHES "^(api|core)/[^/]+$")
          message(FATAL_ERROR "Public header ${header} includes ${included}, which is neither public nor of the ground")
        elseif(NOT EXISTS "${src_dir}/${included}")
          message(FATAL_ERROR "Public header ${header} includes ${included}, which is not in client/src")
        endif()
        list(APPEND todo "${included}")
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(included "${CMAKE_MATCH_1}")
        # Standard library headers have neither a directory nor an extension;
        # the plain C functions' headers use the C library's own.
        if(included MATCHES "[/.]" AND NOT included MATCHES "^(stddef|stdint)\\.h$")
          message(FATAL_ERROR "Public header ${header} includes <${included}>, which a host may not have")
        endif()
      endif()
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()
