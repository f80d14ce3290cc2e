#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::platform {

// The single-byte code pages that POHODA speaks besides UTF-8.
enum class Charset {
    Windows1250,
    Iso8859_2,
};

// Decodes bytes of the code page to UTF-8. Bytes that the code page leaves
// undefined become U+FFFD, so the result is always valid UTF-8.
std::string decodeToUtf8(std::string_view bytes, Charset cs);

// Encodes UTF-8 text to the code page; fails naming the first character that
// the code page lacks (or invalid UTF-8).
core::Result<std::string> encodeFromUtf8(std::string_view text, Charset cs);

// Bytes in the system's ANSI code page (Windows: GetACP, what Notepad saves as "ANSI",
// Windows-1250 for Czech) as UTF-8. nullopt where the system has none (Linux, where text
// files are UTF-8; Windows set to UTF-8 itself) or the bytes are not valid in it.
std::optional<std::string> decodeAnsiToUtf8(std::string_view bytes);

// The small letter of a Unicode character by the full Unicode case tables, whatever
// the process locale; a character without one comes back unchanged.
char32_t lowerRune(char32_t cp);

}  // namespace saldex::platform
