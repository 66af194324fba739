# Run with cmake -P: writes OUT, a C++ source holding the FILES (relative to
# BASE, separated by '|') as byte arrays.
string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(rel ${files})
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char kData${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(kData${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time; do not edit.\n"
"#include <span>\n#include \"base/embedded.h\"\n\n"
"namespace {\n${body}\n"
"const kestrov::base::EmbeddedFile kFiles[] = {\n${table}    {\"\", {}},\n};\n"
"}  // namespace\n\n"
"std::span<const kestrov::base::EmbeddedFile> ${SYMBOL}() {\n"
"  return std::span<const kestrov::base::EmbeddedFile>(kFiles, ${i});\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
