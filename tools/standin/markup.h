#pragma once

#include <string>
#include <string_view>

namespace saldex::standin {

// Escapes text for HTML or XML content and double-quoted attributes.
inline std::string escapeMarkup(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace saldex::standin
