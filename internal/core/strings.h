#pragma once

#include <string>
#include <string_view>

namespace saldex::core {

// Trims white space at both ends as Unicode defines it (ASCII blanks, NEL,
// NBSP and the Z category), so texts typed or pasted by users compare alike.
std::string_view trimSpace(std::string_view s);

}  // namespace saldex::core
