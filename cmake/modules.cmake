# One folder under src/ is one module: a static library ravel_<name> built from
# the folder's own .cpp files. A folder's CMakeLists.txt calls ravel_module()
# and names what it links against.

# Shared precompiled header: the heavy third-party headers every module uses.
add_library(ravel_pch STATIC ${CMAKE_SOURCE_DIR}/src/pch.cpp)
target_include_directories(ravel_pch PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ravel_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
target_precompile_headers(ravel_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/pch.h)

function(ravel_use_pch target)
  target_precompile_headers(${target} REUSE_FROM ravel_pch)
endfunction()

# ravel_module(<name> [DEPS <targets>...] [EXCLUDE <files>...])
function(ravel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(target ravel_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ravel_pch ${ARG_DEPS})
  ravel_use_pch(${target})
endfunction()

# Adds every module folder below root (any depth), parents before children.
function(ravel_add_modules root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
