# A sanitizer build (scripts/sanitize's flags turn AddressSanitizer on): the compiler then defines
# __SANITIZE_ADDRESS__, by which the code knows it too (src/common/sanitizer_build.hpp). Every
# program of such a build carries the sanitizers' options (sanitizer_options.c): reports into
# ${CMAKE_BINARY_DIR}/sanitizer-reports, the suppressions of scripts/sanitize_suppressions.
include(CheckCSourceCompiles)
check_c_source_compiles("#ifndef __SANITIZE_ADDRESS__\n#error not sanitized\n#endif\nint main(void) { return 0; }"
  QUARVEL_SANITIZER_BUILD)

# Adds the options to every executable below `folder` that is built with the sanitizers (the job
# guard is not: it has no C library for them).
function(quarvel_add_sanitizer_options folder)
  get_property(_targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_options ${_target} LINK_OPTIONS)
    if(_type STREQUAL "EXECUTABLE" AND NOT "-fno-sanitize=all" IN_LIST _options)
      set_property(TARGET ${_target} APPEND PROPERTY LINK_LIBRARIES quarvel_sanitizer_options)
    endif()
  endforeach()
  get_property(_folders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
  foreach(_below IN LISTS _folders)
    quarvel_add_sanitizer_options("${_below}")
  endforeach()
endfunction()

if(QUARVEL_SANITIZER_BUILD)
  add_library(quarvel_sanitizer_options OBJECT "${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.c")
  target_compile_definitions(quarvel_sanitizer_options PRIVATE
    QUARVEL_SANITIZER_REPORTS="${CMAKE_BINARY_DIR}/sanitizer-reports"
    QUARVEL_SANITIZER_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/scripts/sanitize_suppressions")
  quarvel_add_sanitizer_options("${CMAKE_SOURCE_DIR}")
endif()
