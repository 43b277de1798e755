# Turns ru_direct.txt into a C++ source that defines the list's text, so the library carries it
# without reading a file at run time. Run with -DINPUT=ru_direct.txt -DOUTPUT=file.cpp.
file(READ "${INPUT}" _text)
# The list holds only address prefixes; anything else would be a broken regeneration, and it must
# never be able to end the raw string literal below.
if(_text MATCHES "[^0-9a-f.:/\n]")
  message(FATAL_ERROR "${INPUT} holds characters other than address prefixes")
endif()
string(LENGTH "${_text}" _size)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time. Do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace karvo::detail {\n"
  "extern const char kRuDirectText[];\n"
  "extern const std::size_t kRuDirectTextSize;\n"
  "const char kRuDirectText[] = R\"ru_direct(${_text})ru_direct\";\n"
  "const std::size_t kRuDirectTextSize = ${_size};\n"
  "}  // namespace karvo::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
