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
