# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<identifier> -P embed.cmake
# Writes a .cpp defining hg::http::assets::<NAME> as the file's bytes.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n"
"#include <string_view>\n"
"namespace hg::http::assets {\n"
"static const char data_${NAME}[] = {\n  ${bytes}'\\0'};\n"
"extern const std::string_view ${NAME}(data_${NAME}, ${size});\n"
"}  // namespace hg::http::assets\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
