# Warnings for our own code only.
function(quarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# Generates a C++ table of a front-end folder's files (Brotli-compressed, with script
# hashes) at build time; regenerated when any file of the folder changes.
function(quarvel_embed_frontend output input namespace header)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "$<TARGET_FILE:quarvel_asset_table>"
      --input "${input}" --output "${output}" --depfile "${output}.d"
      --namespace "${namespace}" --header "${header}"
    DEPENDS quarvel_asset_table
    DEPFILE "${output}.d"
    COMMENT "Embedding the front-end from ${input}"
    VERBATIM)
endfunction()

# Compiles a file's bytes into the program as `quarvel::SYMBOL` and `quarvel::SYMBOL_size`;
# regenerated when the file changes.
function(quarvel_embed_file output input symbol)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
      -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${input}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()

# Precompiled headers: the heavy headers nearly every file includes, parsed once per
# kind of target instead of once per file. Off by default: on this code base GCC 12's
# header image is over 100 MB and loading it costs each file about as much as it saves
# (a clean build measured slower with it), and with a compiler cache every rebuild of
# the image misses the cache for every file.
set(_quarvel_pch_default OFF)
option(QUARVEL_PRECOMPILED_HEADERS "Precompile the heavy headers shared by most files" ${_quarvel_pch_default})

set(QUARVEL_PRECOMPILED
  <nlohmann/json.hpp> <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <utility> <variant> <vector>)

# Builds the precompiled header on `target`; each of `reusers` (compiled with the same
# flags) uses that one instead of its own.
function(quarvel_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 _pch "" "" "HEADERS;REUSERS")
  if(NOT QUARVEL_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${QUARVEL_PRECOMPILED} ${_pch_HEADERS})
  foreach(_reuser IN LISTS _pch_REUSERS)
    target_precompile_headers(${_reuser} REUSE_FROM ${target})
  endforeach()
  # Through a precompiled header GCC 12 loses the silence of the standard headers and
  # reports its known -O2 false alarms on std::string copies inside them; builds without
  # the header (every build with ccache) keep these warnings for our own code.
  foreach(_user IN ITEMS ${target} ${_pch_REUSERS})
    target_compile_options(${_user} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endforeach()
endfunction()

# A copy of the guard program of contained children (tools/job_guard) beside `target`'s
# executable, where the children it starts look for their guard; refreshed whenever the
# guard is rebuilt.
function(quarvel_beside_job_guard target)
  get_target_property(_folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _folder)
    set(_folder "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(_copy "${_folder}/quarvel-job-guard")
  get_property(_made DIRECTORY PROPERTY QUARVEL_JOB_GUARD_COPIES)
  if(NOT _copy IN_LIST _made)
    add_custom_command(OUTPUT "${_copy}"
      COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quarvel_job_guard>" "${_copy}"
      DEPENDS quarvel_job_guard
      COMMENT "Placing the job guard beside ${target}"
      VERBATIM)
    set_property(DIRECTORY APPEND PROPERTY QUARVEL_JOB_GUARD_COPIES "${_copy}")
  endif()
  target_sources(${target} PRIVATE "${_copy}")
endfunction()
