# Turns a text file into a C++ source that defines it as one string.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace truvello {\nstatic const unsigned char disposableBytes[] = {${bytes}0};\nextern const std::string_view disposableDomainsText(reinterpret_cast<const char*>(disposableBytes), ${n});\n}\n")
