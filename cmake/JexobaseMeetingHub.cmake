include(JexobaseTestSupport)

# jexobase_use_meeting_hub(TARGET): builds the meeting hub of the shared test
# fakes, and what it stands on, into a benchmark or fuzz target, for builds
# without the test suites.
function(jexobase_use_meeting_hub target)
  jexobase_use_test_support(${target}
    call_log chain_forge encoded_forms fake_attestations fake_chain_storage
    fake_chain_storage_named_device fake_curly_host fake_device_keys fake_key_server fake_meeting_app
    fake_meeting_signer fake_web_service forged_puk forged_side_chains forged_user_chain
    deadline_recording_clock freed_secret_watch heartbeat_pump
    in_memory_secret_store key_server_test_env manual_clock meeting_hub
    recording_app_common recording_inbox_storage recording_jexo_app
    recording_jexo_app_service sanitizer_heap_hooks sigchain_fetch test_key_pack test_pki
    shown_participant_info test_server_key test_user_context thread_states)
endfunction()
