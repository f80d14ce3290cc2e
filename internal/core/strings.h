#pragma once

#include <string>
#include <string_view>

namespace saldex::core {

// Trims white space at both ends as Unicode defines it (ASCII blanks, NEL,
// NBSP and the Z category), so texts typed or pasted by users compare alike.
std::string_view trimSpace(std::string_view s);

// Equal when ASCII letters are compared without case, as header names and
// configuration keys are; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b);

// Undoes percent-encoding (%XX, either case); with blankAsPlus also '+' becomes a blank, as
// in a query or form. A '%' not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s, bool blankAsPlus = false);

// Whether the bytes are well-formed UTF-8: no stray or missing continuation bytes, overlong
// forms, surrogates or values past U+10FFFF.
bool isValidUtf8(std::string_view s);
// The text with every byte that is not part of well-formed UTF-8 shown as \xNN, so that an
// error can name a text that is not valid.
std::string escapeInvalidUtf8(std::string_view s);

}  // namespace saldex::core
