# cmake -DPNG=<icon.png> -DOUT=<file.cpp> -P embed_icon.cmake: the icon as a byte array.
cmake_minimum_required(VERSION 3.25)
file(READ "${PNG}" hex HEX)
file(SIZE "${PNG}" size)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Drawn from icon.svg by rsvg-convert and embed_icon.cmake; do not edit.\n"
  "#include \"shell/icon.h\"\n\nnamespace saldex::shell {\n\n"
  "const unsigned char kIconPng[] = {${bytes}};\nconst std::size_t kIconPngSize = ${size};\n\n}  // namespace saldex::shell\n")
