#include <iconv.h>

#include <algorithm>
#include <cerrno>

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
    iconv_t get() const { return cd_; }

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
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buf[8192];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(conv.get(), &in, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // An undefined byte of the code page: mark it and go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
            iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

core::Result<std::string> encodeFromUtf8(std::string_view text, Charset cs) {
    Converter conv(iconvName(cs), "UTF-8");
    if (!conv.ok()) return core::fail(std::string("kódování ") + displayName(cs) + " není k dispozici");
    std::string out;
    out.reserve(text.size());
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buf[8192];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(conv.get(), &in, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            std::string_view bad(in, utf8SeqLen(std::string_view(in, inLeft)));
            if (errno == EILSEQ && bad.size() > 1) {
                return core::fail("znak „" + std::string(bad) + "\" nelze zapsat v kódování " + displayName(cs));
            }
            return core::fail(std::string("neplatný text UTF-8 pro kódování ") + displayName(cs));
        }
    }
    return out;
}

}  // namespace saldex::platform
