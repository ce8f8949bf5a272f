# Extra links and dependencies of test executables beyond their own module.
if(TARGET ravel_blackbox_tests)
  add_dependencies(ravel_blackbox_tests ravelthorn-headless)
endif()
if(TARGET ravel_shell_tests)
  target_link_libraries(ravel_shell_tests PRIVATE ravel_app)
endif()

# The settings tests start a second writer process.
if(TARGET ravel_settings_tests)
  add_executable(ravel_settings_writer ${CMAKE_CURRENT_SOURCE_DIR}/settings/settings_writer_main.cpp)
  target_link_libraries(ravel_settings_writer PRIVATE ravel_settings)
  ravel_use_pch(ravel_settings_writer)
  add_dependencies(ravel_settings_tests ravel_settings_writer)
  target_compile_definitions(ravel_settings_tests PRIVATE
    RAVEL_SETTINGS_WRITER="$<TARGET_FILE:ravel_settings_writer>")
  target_link_libraries(ravel_settings_tests PRIVATE ravel_process)
endif()
