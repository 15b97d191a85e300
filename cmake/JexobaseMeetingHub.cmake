# jexobase_use_meeting_hub(TARGET): builds the meeting hub of the shared test
# fakes, and what it stands on, into a benchmark or fuzz target, for builds
# without the test suites. The fakes report through GoogleTest.
function(jexobase_use_meeting_hub target)
  foreach(support IN ITEMS call_log chain_forge encoded_forms fake_attestations fake_chain_storage
                           fake_chain_storage_named_device fake_curly_host fake_device_keys fake_key_server fake_meeting_app
                           fake_meeting_signer fake_web_service forged_puk forged_side_chains forged_user_chain
                           freed_secret_watch heartbeat_pump
                           in_memory_secret_store key_server_test_env manual_clock meeting_hub
                           recording_app_common recording_inbox_storage recording_jexo_app
                           recording_jexo_app_service sanitizer_heap_hooks sigchain_fetch test_key_pack test_pki
                           shown_participant_info test_server_key test_user_context thread_states)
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
