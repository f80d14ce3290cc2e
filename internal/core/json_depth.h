#pragma once

#include <cstddef>
#include <string_view>

namespace saldex::core {

// The deepest nesting of arrays and objects in a JSON text, counted in one pass without
// parsing, so that a hostile document can be refused before anything recurses through it.
// Brackets inside strings do not count; the text need not be valid JSON.
size_t jsonNestingDepth(std::string_view text);

}  // namespace saldex::core
