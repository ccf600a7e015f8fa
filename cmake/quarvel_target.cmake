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
