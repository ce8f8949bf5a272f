# Extra links and dependencies of test executables beyond their own module.
if(TARGET ravel_blackbox_tests)
  add_dependencies(ravel_blackbox_tests ravelthorn-headless)
endif()
if(TARGET ravel_shell_tests)
  target_link_libraries(ravel_shell_tests PRIVATE ravel_app)
endif()
