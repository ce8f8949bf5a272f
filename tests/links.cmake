# Extra links and dependencies of test executables beyond their own module.
if(TARGET ravel_blackbox_tests)
  add_dependencies(ravel_blackbox_tests ravelthorn-headless)
endif()
if(TARGET ravel_shell_tests)
  target_link_libraries(ravel_shell_tests PRIVATE ravel_app)
endif()
if(TARGET ravel_process_tests)
  # The application instance the ledger's crash tests start and kill.
  add_executable(ravel_ledger_owner_helper ${CMAKE_CURRENT_SOURCE_DIR}/process/ledger_owner_helper.cpp)
  target_link_libraries(ravel_ledger_owner_helper PRIVATE ravel_process)
  ravel_use_pch(ravel_ledger_owner_helper)
  add_dependencies(ravel_process_tests ravel_ledger_owner_helper)
  target_compile_definitions(ravel_process_tests PRIVATE
    RAVEL_LEDGER_OWNER_HELPER="$<TARGET_FILE:ravel_ledger_owner_helper>")
endif()
if(TARGET ravel_blackbox_tests)
  target_link_libraries(ravel_blackbox_tests PRIVATE ravel_process ravel_storage)
endif()
