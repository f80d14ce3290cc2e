#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/charset.h"

namespace saldex::platform {

namespace {

const char* iconvName(Charset cs) { return cs == Charset::Windows1250 ? "CP1250" : "ISO-8859-2"; }

const char* displayName(Charset cs) { return cs == Charset::Windows1250 ? "Windows-1250" : "ISO-8859-2"; }

class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Appends all of input, converted, to out. At a byte sequence it cannot convert,
    // onBad(rest of the input, errno) says how many bytes to skip, or nothing to stop.
    template <typename OnBad>
    bool run(std::string_view input, std::string& out, OnBad onBad) {
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        char buf[8192];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            size_t r = iconv(cd_, &in, &inLeft, &o, &oLeft);
            out.append(buf, static_cast<size_t>(o - buf));
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                std::optional<size_t> skip = onBad(std::string_view(in, inLeft), errno);
                if (!skip) return false;
                in += *skip;
                inLeft -= *skip;
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return true;
    }

private:
    iconv_t cd_;
};

// Length of the UTF-8 sequence starting at s[0] (1 for a stray byte).
size_t utf8SeqLen(std::string_view s) {
    auto c = static_cast<unsigned char>(s[0]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(n, s.size());
}

}  // namespace

std::string decodeToUtf8(std::string_view bytes, Charset cs) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    Converter conv("UTF-8", iconvName(cs));
    if (!conv.ok()) {
        // Without the converter only ASCII can be trusted.
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80) {
                out += c;
            } else {
                out += "\xEF\xBF\xBD";
            }
        }
        return out;
    }
    // An undefined byte of the code page: mark it and go on.
    conv.run(bytes, out, [&](std::string_view, int) -> std::optional<size_t> {
        out += "\xEF\xBF\xBD";
        return 1;
    });
    return out;
}

core::Result<std::string> encodeFromUtf8(std::string_view text, Charset cs) {
    Converter conv(iconvName(cs), "UTF-8");
    if (!conv.ok()) return core::fail(std::string("kódování ") + displayName(cs) + " není k dispozici");
    std::string out;
    out.reserve(text.size());
    std::string error;
    bool done = conv.run(text, out, [&](std::string_view rest, int err) -> std::optional<size_t> {
        std::string_view bad(rest.data(), utf8SeqLen(rest));
        if (err == EILSEQ && bad.size() > 1)
            error = "znak „" + std::string(bad) + "\" nelze zapsat v kódování " + displayName(cs);
        else
            error = std::string("neplatný text UTF-8 pro kódování ") + displayName(cs);
        return std::nullopt;
    });
    if (!done) return core::fail(error);
    return out;
}

std::optional<std::string> decodeAnsiToUtf8(std::string_view) { return std::nullopt; }

char32_t lowerRune(char32_t cp) {
    // glibc's C.UTF-8 carries the full Unicode case tables, without touching the
    // process locale.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace saldex::platform
