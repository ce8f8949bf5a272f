# Extra links and dependencies of test executables beyond their own module.
if(TARGET ravel_blackbox_tests)
  add_dependencies(ravel_blackbox_tests ravelthorn-headless)
endif()
if(TARGET ravel_process_tests)
  # The application instance the ledger's crash tests start and kill.
  add_executable(ravel_ledger_owner_helper ${CMAKE_CURRENT_SOURCE_DIR}/process/ledger_owner_helper.cpp)
  target_link_libraries(ravel_ledger_owner_helper PRIVATE ravel_process)
  target_compile_options(ravel_ledger_owner_helper PRIVATE ${RAVEL_TEST_FLAGS})
  add_dependencies(ravel_process_tests ravel_ledger_owner_helper)
  # The two sides of the family lock's tests across pid namespaces.
  add_executable(ravel_family_lock_helper ${CMAKE_CURRENT_SOURCE_DIR}/process/family_lock_helper.cpp)
  target_link_libraries(ravel_family_lock_helper PRIVATE ravel_process)
  target_compile_options(ravel_family_lock_helper PRIVATE ${RAVEL_TEST_FLAGS})
  add_dependencies(ravel_process_tests ravel_family_lock_helper)
endif()
if(TARGET ravel_blackbox_tests)
  target_link_libraries(ravel_blackbox_tests PRIVATE ravel_app)
endif()
if(TARGET ravel_platform_gtk_tests)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  # The desktop executable runs there; the headless one leaves a last run's data.
  add_dependencies(ravel_platform_gtk_tests ravelthorn ravelthorn-headless)
  # The preview window's bridge runs in a real web view there; the front end
  # answers the wake observer's probe.
  target_link_libraries(ravel_platform_gtk_tests PRIVATE PkgConfig::X11 ravel_preview_window ravel_lifecycle)
endif()
# The storage tests compare new files with the schema written at build time,
# and copy data folders with cp.
if(TARGET ravel_storage_tests)
  target_link_libraries(ravel_storage_tests PRIVATE ravel_storage_schema_text ravel_process)
endif()
# The settings tests start a second writer process.
if(TARGET ravel_settings_tests)
  add_executable(ravel_settings_writer ${CMAKE_CURRENT_SOURCE_DIR}/settings/settings_writer_main.cpp)
  target_link_libraries(ravel_settings_writer PRIVATE ravel_settings)
  target_compile_options(ravel_settings_writer PRIVATE ${RAVEL_TEST_FLAGS})
  add_dependencies(ravel_settings_tests ravel_settings_writer)
  target_link_libraries(ravel_settings_tests PRIVATE ravel_process)
endif()
# The Claude Code CLI runtime's tests run the fake CLI and a loopback registry.
if(TARGET ravel_agents_claude_code_tests)
  target_link_libraries(ravel_agents_claude_code_tests PRIVATE ravel_fake_cli ravel_realcli_support ravel_approval_server PkgConfig::HTTPLIB)
  add_dependencies(ravel_agents_claude_code_tests ravelthorn-headless)
endif()
if(TARGET ravel_fake_cli_tests)
  target_link_libraries(ravel_fake_cli_tests PRIVATE ravel_fake_cli ravel_process)
endif()
# The real-CLI tests: the installed CLI against the fake Messages API.
if(TARGET ravel_realcli_tests)
  target_link_libraries(ravel_realcli_tests PRIVATE ravel_agents_claude_code ravel_approval_server ravel_realcli_support ravel_app)
endif()
# The loopback server's tests spawn a child to look at its descriptors.
if(TARGET ravel_http_tests)
  target_link_libraries(ravel_http_tests PRIVATE ravel_process PkgConfig::HTTPLIB)
endif()
# The trace receiver's tests call it with cpp-httplib's client.
if(TARGET ravel_monitoring_tests)
  target_link_libraries(ravel_monitoring_tests PRIVATE PkgConfig::HTTPLIB)
endif()
# The approval server's tests run the Claude Code approval hook script against it.
if(TARGET ravel_approval_server_tests)
  target_link_libraries(ravel_approval_server_tests PRIVATE ravel_agents_claude_code ravel_process PkgConfig::HTTPLIB)
  # The Claude Code hook script is also run through the native helper.
  add_dependencies(ravel_approval_server_tests ravelthorn-hook)
endif()
# The session-start tests use the fake CLIs' environment helpers and real git.
if(TARGET ravel_session_tests)
  target_link_libraries(ravel_session_tests PRIVATE ravel_fake_cli ravel_process)
endif()
# The session-turn tests run Claude Code sessions against the fake CLI.
if(TARGET ravel_session_tests)
  target_link_libraries(ravel_session_tests PRIVATE ravel_agents_claude_code)
endif()
# The Codex session tests run sessions against the fake `codex` app-server.
if(TARGET ravel_agents_codex_tests)
  target_link_libraries(ravel_agents_codex_tests PRIVATE ravel_fake_cli ravel_agents_codex_commands)
endif()
# The session-start black-box tests install the fake `claude`.
if(TARGET ravel_blackbox_tests)
  target_link_libraries(ravel_blackbox_tests PRIVATE ravel_fake_cli)
endif()
# The real Codex CLI test runs sessions through the Codex adapter.
if(TARGET ravel_realcli_tests)
  target_link_libraries(ravel_realcli_tests PRIVATE ravel_agents_codex)
endif()
# The ACP session tests run sessions against the fake ACP agent.
if(TARGET ravel_agents_acp_tests)
  target_link_libraries(ravel_agents_acp_tests PRIVATE ravel_fake_cli)
  add_dependencies(ravel_agents_acp_tests fake_acp)
endif()
# The provider tests talk to a loopback fake of the model catalogue and the
# providers' key-check endpoints.
if(TARGET ravel_providers_tests OR TARGET ravel_providers_commands_tests OR TARGET ravel_blackbox_tests
   OR TARGET ravel_agents_grok_tests OR TARGET ravel_changelog_tests OR TARGET ravel_project_context_enrichment_tests
   OR TARGET ravel_recall_tests OR TARGET ravel_recall_enricher_tests OR TARGET ravel_recall_harvester_tests
   OR TARGET ravel_recall_seed_tests
   OR TARGET ravel_assistant_chat_tests OR TARGET ravel_preflight_verification_tests
   OR TARGET ravel_preflight_commands_tests OR TARGET ravel_spec_writer_tests
   OR TARGET ravel_run_modes_tests)
  add_library(ravel_fake_http_service STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_http_service.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_provider_api.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_stream_service.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_http_server.cpp)
  target_link_libraries(ravel_fake_http_service PUBLIC ravel_test_support PkgConfig::HTTPLIB)
  target_compile_options(ravel_fake_http_service PRIVATE ${RAVEL_TEST_FLAGS})
endif()
if(TARGET ravel_providers_tests)
  target_link_libraries(ravel_providers_tests PRIVATE ravel_fake_http_service)
endif()
# The cloud account tests answer as Ravelthorn Cloud with the fake service.
if(TARGET ravel_cloud_tests)
  target_link_libraries(ravel_cloud_tests PRIVATE ravel_fake_http_service)
endif()
# The task-collaboration tests answer as Ravelthorn Cloud with the fake service.
if(TARGET ravel_task_collaboration_tests)
  target_link_libraries(ravel_task_collaboration_tests PRIVATE ravel_fake_http_service)
endif()
if(TARGET ravel_providers_commands_tests)
  target_link_libraries(ravel_providers_commands_tests PRIVATE ravel_fake_http_service ravel_settings)
endif()
if(TARGET ravel_blackbox_tests)
  target_link_libraries(ravel_blackbox_tests PRIVATE ravel_fake_http_service)
endif()
# The real OpenCode CLI test runs the OpenCode detection, alone and in the
# headless application.
if(TARGET ravel_realcli_tests)
  target_link_libraries(ravel_realcli_tests PRIVATE ravel_agents_opencode)
  add_dependencies(ravel_realcli_tests ravelthorn-headless)
endif()
# The Grok Build approval hook runs against a loopback stand-in of the approval server.
if(TARGET ravel_agents_grok_tests)
  target_link_libraries(ravel_agents_grok_tests PRIVATE ravel_fake_http_service)
endif()
if(TARGET ravel_agents_acp_commands_tests)
  target_link_libraries(ravel_agents_acp_commands_tests PRIVATE ravel_fake_cli)
  add_dependencies(ravel_agents_acp_commands_tests fake_acp)
endif()
# The Grok Build gate test runs the approval server beside the fake `grok`.
if(TARGET ravel_agents_acp_tests)
  target_link_libraries(ravel_agents_acp_tests PRIVATE ravel_approval_server)
endif()
# The changelog tests talk to a loopback fake of the providers' APIs and the
# release-content host, and capture turns in real git repositories.
if(TARGET ravel_changelog_tests)
  target_link_libraries(ravel_changelog_tests PRIVATE ravel_fake_http_service ravel_changelog_commands ravel_app_state)
endif()
# The Team effects tests drive member sessions of the fake Codex app-server.
if(TARGET ravel_team_effects_tests)
  target_link_libraries(ravel_team_effects_tests PRIVATE ravel_fake_cli)
endif()
# The command gate tests run approved commands in a real orchestration store.
if(TARGET ravel_orchestration_gates_tests)
  target_link_libraries(ravel_orchestration_gates_tests PRIVATE ravel_orchestration_store)
endif()
# AI enrichment is tested against a loopback fake provider.
if(TARGET ravel_project_context_enrichment_tests)
  target_link_libraries(ravel_project_context_enrichment_tests PRIVATE ravel_fake_http_service)
endif()
# The project-context tool endpoint's tests speak JSON-RPC to it with cpp-httplib's client.
if(TARGET ravel_project_context_tools_tests)
  target_link_libraries(ravel_project_context_tools_tests PRIVATE PkgConfig::HTTPLIB)
endif()
# The handover command tests run the commands over a real receipt ledger.
if(TARGET ravel_handover_tests)
  target_link_libraries(ravel_handover_tests PRIVATE ravel_git_write)
endif()
# The git write tests compare the Changes panel of twin checkouts after a write.
if(TARGET ravel_git_write_tests)
  target_link_libraries(ravel_git_write_tests PRIVATE ravel_git_changes ravel_git_expert)
endif()
# The lifecycle tests check the on-demand GIO loader, whose header uses GIO's types.
if(TARGET ravel_lifecycle_tests)
  target_include_directories(ravel_lifecycle_tests PRIVATE $<TARGET_PROPERTY:PkgConfig::GIO,INTERFACE_INCLUDE_DIRECTORIES>)
endif()
# The language-service tests start the scripted language server.
if(TARGET ravel_language_services_tests)
  add_dependencies(ravel_language_services_tests fake_lsp_server)
endif()
# The language-service black-box tests start the scripted language server.
if(TARGET ravel_blackbox_tests)
  add_dependencies(ravel_blackbox_tests fake_lsp_server)
endif()
if(TARGET ravel_language_services_tests)
  # The pinned real language servers' install folder.
  target_link_libraries(ravel_language_services_tests PRIVATE ravel_realcli_support)
endif()
# The live-fire key checks talk to a loopback stand-in of the services.
if(TARGET ravel_project_files_tests AND TARGET ravel_fake_http_service)
  target_link_libraries(ravel_project_files_tests PRIVATE ravel_fake_http_service)
endif()
# The recall tests talk to a loopback fake of the providers' APIs.
foreach(recall_tests ravel_recall_tests ravel_recall_enricher_tests ravel_recall_harvester_tests ravel_recall_seed_tests
        ravel_spec_writer_tests)
  if(TARGET ${recall_tests})
    target_link_libraries(${recall_tests} PRIVATE ravel_fake_http_service)
  endif()
endforeach()
# Direct provider chat, dictation and preflight probes talk to loopback fakes.
foreach(t ravel_assistant_chat_tests ravel_preflight_verification_tests ravel_preflight_commands_tests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE ravel_fake_http_service)
  endif()
endforeach()
# The run-mode tests send the analyst to a loopback fake of the providers.
if(TARGET ravel_run_modes_tests)
  target_link_libraries(ravel_run_modes_tests PRIVATE ravel_fake_http_service)
endif()
# The studio's court-portal client against a loopback SOAP stand-in.
if(TARGET ravel_practice_tests)
  target_link_libraries(ravel_practice_tests PRIVATE ravel_fake_http_service)
endif()
# The dev-server probes answer a loopback HTTP stand-in.
if(TARGET ravel_preview_dev_server_tests AND TARGET ravel_fake_http_service)
  target_link_libraries(ravel_preview_dev_server_tests PRIVATE ravel_fake_http_service)
endif()
# Shared-board synchronisation answers as Ravelthorn Cloud with the fake service.
if(TARGET ravel_task_board_sync_shared_board_tests)
  target_link_libraries(ravel_task_board_sync_shared_board_tests PRIVATE ravel_fake_http_service)
endif()
# The attachment cache follows RAVELTHORN_APP_DATA_DIR, set per test with the fake CLIs' ScopedEnv.
foreach(t ravel_task_board_sync_tests ravel_task_board_sync_shared_board_tests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE ravel_fake_cli)
  endif()
endforeach()
