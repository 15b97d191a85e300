# The headers a host compiles against: every header of client/src/api/ except
# the facade's own (the library's implementation of IJexobase and its host
# event queue live beside the interfaces), the factories that live beside the
# objects they make, the plain C functions, and every header those include,
# followed to the end. Configuration fails when a public header reaches
# something a host cannot have: a generated message header, a third-party
# header, a facade header or a file that does not exist.

# Facade headers in client/src/api/: internal, never installed.
set(JEXOBASE_FACADE_HEADERS
  forwarding_cycle_guard.h
  init_user_persistent_auth_ex_event.h
  jexo_app_adapter.h
  jexo_app_event.h
  jexobase.h
  meeting_aborted_event.h
  meeting_event.h
  meeting_lock_changed_event.h
  meeting_value_events.h
  memory_store_events.h
  participant_info_changed_event.h
  participant_rejected_event.h
  participant_roles_event.h
  pending_host_answer.h
  shutdown_meeting_map_key.h)

# Headers outside client/src/api/ that a host includes directly.
set(JEXOBASE_ENTRY_HEADERS
  meeting/jexobase_crypto_e2ee.h
  phone/create_jexo_phone.h
  phone/create_jexo_phone_crypto.h
  service/create_jb_service.h
  zududur/cpp/cake/bounded_memory.h
  zududur/cpp/cake/cake_aes.h)

# jexobase_public_headers(OUT SRC_DIR): OUT receives the public headers as
# paths relative to SRC_DIR (client/src), sorted.
function(jexobase_public_headers out src_dir)
  set(facade "")
  foreach(name IN LISTS JEXOBASE_FACADE_HEADERS)
    if(NOT EXISTS "${src_dir}/api/${name}")
      message(FATAL_ERROR "Facade header api/${name} is listed but does not exist")
    endif()
    list(APPEND facade "api/${name}")
  endforeach()

  file(GLOB todo RELATIVE "${src_dir}" CONFIGURE_DEPENDS "${src_dir}/api/*.h")
  list(REMOVE_ITEM todo ${facade})
  list(APPEND todo ${JEXOBASE_ENTRY_HEADERS})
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
        if(included IN_LIST facade)
          message(FATAL_ERROR "Public header ${header} includes the facade's ${included}")
        elseif(included MATCHES "\\.pb\\.h$")
          message(FATAL_ERROR "Public header ${header} includes the generated ${included}")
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
