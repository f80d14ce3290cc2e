#include <windows.h>

#include "platform/charset.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

namespace {

UINT codePage(Charset cs) { return cs == Charset::Windows1250 ? 1250 : 28592; }

const char* displayName(Charset cs) { return cs == Charset::Windows1250 ? "Windows-1250" : "ISO-8859-2"; }

std::wstring toWide(std::string_view s, UINT cp, DWORD flags) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace

std::string decodeToUtf8(std::string_view bytes, Charset cs) {
    // Windows passes the five bytes that Windows-1250 leaves undefined through as C1
    // controls; the code page's definition has no character for them. Every byte of a
    // single-byte code page is one UTF-16 unit, so positions match.
    std::wstring w = toWide(bytes, codePage(cs), 0);
    if (cs == Charset::Windows1250 && w.size() == bytes.size()) {
        for (size_t i = 0; i < w.size(); ++i) {
            switch (static_cast<unsigned char>(bytes[i])) {
                case 0x81: case 0x83: case 0x88: case 0x90: case 0x98: w[i] = 0xFFFD; break;
                default: break;
            }
        }
    }
    return narrow(w);
}

core::Result<std::string> encodeFromUtf8(std::string_view text, Charset cs) {
    if (text.empty()) return std::string();
    std::wstring w = toWide(text, CP_UTF8, MB_ERR_INVALID_CHARS);
    if (w.empty()) return core::fail(std::string("neplatný text UTF-8 pro kódování ") + displayName(cs));
    UINT cp = codePage(cs);
    auto encodable = [cp](std::wstring_view part) {
        BOOL lossy = FALSE;
        int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, part.data(), static_cast<int>(part.size()), nullptr, 0,
                                    nullptr, &lossy);
        return n > 0 && !lossy;
    };
    if (!encodable(w)) {
        // Name the first character that the code page lacks, a surrogate pair as one.
        for (size_t i = 0; i < w.size();) {
            size_t len = IS_HIGH_SURROGATE(w[i]) && i + 1 < w.size() ? 2 : 1;
            std::wstring_view ch(w.data() + i, len);
            if (!encodable(ch)) {
                return core::fail("znak „" + narrow(ch) + "\" nelze zapsat v kódování " + displayName(cs));
            }
            i += len;
        }
    }
    int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::optional<std::string> decodeAnsiToUtf8(std::string_view bytes) {
    UINT cp = GetACP();
    if (cp == CP_UTF8) return std::nullopt;
    if (bytes.empty()) return std::string();
    std::wstring w = toWide(bytes, cp, MB_ERR_INVALID_CHARS);
    if (w.empty()) return std::nullopt;
    return narrow(w);
}

char32_t lowerRune(char32_t cp) {
    // The invariant locale's mapping is Unicode's, whatever the user's locale.
    wchar_t in[2];
    int n = 1;
    if (cp < 0x10000) {
        in[0] = static_cast<wchar_t>(cp);
    } else {
        in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        n = 2;
    }
    wchar_t out[2];
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, n, nullptr, nullptr, 0) != n) return cp;
    if (n == 1) return out[0];
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace saldex::platform
