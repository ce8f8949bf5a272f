# Extra links of benchmark executables beyond their own module.
if(TARGET ravel_bench_agents)
  target_link_libraries(ravel_bench_agents PRIVATE ravel_agents_emission ravel_app_state)
endif()
