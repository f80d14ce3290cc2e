#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace saldex::shell {

// Fits UTF-16 text into a fixed field of capacity units that ends with a NUL (a tray tooltip,
// a balloon's title or body). Text that does not fit ends with "…" instead, and a surrogate
// pair is never split: half a character would show as a box. Char is any 16-bit unit type
// (wchar_t on Windows).
template <class Char>
std::basic_string<Char> clipUtf16(std::basic_string_view<Char> text, std::size_t capacity) {
    static_assert(sizeof(Char) == 2);
    if (capacity == 0) return {};
    if (text.size() < capacity) return std::basic_string<Char>(text);
    if (capacity < 2) return {};
    std::size_t keep = capacity - 2;  // room for "…" and the NUL
    auto unit = [&](std::size_t i) { return static_cast<char16_t>(text[i]); };
    if (keep > 0 && unit(keep - 1) >= 0xD800 && unit(keep - 1) <= 0xDBFF) --keep;
    std::basic_string<Char> out(text.substr(0, keep));
    out.push_back(static_cast<Char>(u'…'));
    return out;
}

// Whether the value "pv" of the WebView2 Runtime's EdgeUpdate client key names an installed
// runtime: its installer leaves the key with an empty value or "0.0.0.0" behind when the
// runtime was removed.
bool webView2VersionInstalled(std::string_view pv);

// Why the agent has no window of its own and runs in the browser instead.
enum class NoWindow {
    NoRuntime,    // the WebView2 Runtime is not installed
    NoLoader,     // WebView2Loader.dll is missing beside the program
    StartFailed,  // the runtime is there but would not start (detail: the error code)
};

// The notification that says so, in a balloon's body (at most 255 UTF-16 units).
std::string noWindowNotice(NoWindow why, std::string_view detail = {});

}  // namespace saldex::shell
