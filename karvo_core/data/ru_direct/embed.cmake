# Turns ru_direct.txt into a C++ source that defines the list's text, so the library carries it
# without reading a file at run time. Run with -DINPUT=ru_direct.txt -DOUTPUT=file.cpp and
# optionally -DNAMESPACE=name (karvo::detail by default; the daemon embeds the same list in its
# own).
# The text's SHA-256 comes along, so a user of the list can tell a changed list without reading it.
if(NOT NAMESPACE)
  set(NAMESPACE "karvo::detail")
endif()
file(READ "${INPUT}" _text)
# The list holds only address prefixes; anything else would be a broken regeneration, and it must
# never be able to end the raw string literal below.
if(_text MATCHES "[^0-9a-f.:/\n]")
  message(FATAL_ERROR "${INPUT} holds characters other than address prefixes")
endif()
string(LENGTH "${_text}" _size)
string(SHA256 _digest "${_text}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time. Do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char kRuDirectText[];\n"
  "extern const std::size_t kRuDirectTextSize;\n"
  "extern const char kRuDirectTextSha256[];\n"
  "const char kRuDirectText[] = R\"ru_direct(${_text})ru_direct\";\n"
  "const std::size_t kRuDirectTextSize = ${_size};\n"
  "const char kRuDirectTextSha256[] = \"${_digest}\";\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
