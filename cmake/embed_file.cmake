# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DSYMBOL=name -P embed_file.cmake
# Writes FILE's bytes as `extern const unsigned char SYMBOL[]` and `SYMBOL_size` in namespace quarvel.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " _bytes "${_bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n\nnamespace quarvel {\n"
  "extern const unsigned char ${SYMBOL}[] = {\n  ${_bytes}\n};\n"
  "extern const std::size_t ${SYMBOL}_size = ${_size};\n}  // namespace quarvel\n")
