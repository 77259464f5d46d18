# The project's warnings, given target by target to its own code only:
# third-party code built alongside (GoogleTest from its sources in the
# Windows test build) is compiled with its own flags.
#
# deferred_warnings carries the flags for the compiler in use.  Link it
# privately, or let deferred_apply_warnings give it to every target of the
# project's directories once they are all defined.
add_library(deferred_warnings INTERFACE)
if(MSVC)
  # Also clang-cl, whose -Wall would mean every warning there is.
  target_compile_options(deferred_warnings INTERFACE /W4)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(deferred_warnings INTERFACE -Wall -Wextra)
endif()

# Links deferred_warnings into every target defined in `dir` and in the
# directories added below it, except those whose sources lie outside the
# project's source tree or inside its build tree (third-party code).
function(deferred_apply_warnings dir)
  get_property(source_dir DIRECTORY ${dir} PROPERTY SOURCE_DIR)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source_dir}" NORMALIZE in_sources)
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source_dir}" NORMALIZE in_build)
  if(NOT in_sources OR (in_build AND NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR))
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # Build-only: an installed target does not pass the flags on.
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:deferred_warnings>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    deferred_apply_warnings(${subdir})
  endforeach()
endfunction()
