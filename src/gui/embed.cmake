# Writes OUT: a C++ source whose function kevo::gui::indexHtml() returns the bytes of IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN} at build time; do not edit.\n#include \"gui/page.h\"\n\nnamespace kevo::gui {\nnamespace {\nconstexpr unsigned char kPage[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view indexHtml() {\n  return {reinterpret_cast<const char*>(kPage), ${size}};\n}\n\n}  // namespace kevo::gui\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
