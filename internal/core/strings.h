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

}  // namespace saldex::core
