#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "platform/console_windows.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

namespace {

// Where the last whole UTF-8 sequence of s ends: a sequence cut by the end of a write waits
// for the rest. A byte that starts nothing counts as whole (it is shown as U+FFFD).
size_t wholeSequences(std::string_view s) {
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? s.size() - back : s.size();
    }
    return s.size();
}

// UTF-8 text written to a console as UTF-16 with WriteConsoleW. Switching the console to
// UTF-8 instead (SetConsoleOutputCP and SetConsoleCP with CP_UTF8) would change a setting
// of the console, not ours: it outlives us in the cmd.exe that started us, and consoles
// before Windows 10 1903 garble UTF-8 cut between two writes and read no UTF-8 input at
// all. Unbuffered: each write goes out at once, under a lock, so threads never interleave
// within one.
class ConsoleBuf : public std::streambuf {
public:
    explicit ConsoleBuf(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        return write(&ch, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override { return write(s, n) ? n : 0; }

private:
    bool write(const char* s, std::streamsize n) {
        std::lock_guard lk(mu_);
        cut_.append(s, static_cast<size_t>(n));
        size_t whole = wholeSequences(cut_);
        std::wstring w = widen(std::string_view(cut_).substr(0, whole));
        cut_.erase(0, whole);
        std::wstring_view rest = w;
        while (!rest.empty()) {
            // Bounded pieces for older consoles, never splitting a surrogate pair.
            size_t piece = std::min<size_t>(rest.size(), 8192);
            if (piece < rest.size() && IS_HIGH_SURROGATE(rest[piece - 1])) --piece;
            DWORD written = 0;
            if (!WriteConsoleW(console_, rest.data(), static_cast<DWORD>(piece), &written, nullptr) || written == 0) {
                return false;
            }
            rest.remove_prefix(written);
        }
        return true;
    }

    HANDLE console_;
    std::mutex mu_;
    std::string cut_;  // the start of a sequence that the next write completes
};

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace

void setUpStandardStreams() {
    // A GUI program started without handles has nothing to set up.
    const std::pair<DWORD, FILE*> files[] = {{STD_OUTPUT_HANDLE, stdout}, {STD_ERROR_HANDLE, stderr}};
    for (auto [which, file] : files) {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        std::fflush(file);
        if (int fd = _fileno(file); fd >= 0) _setmode(fd, _O_BINARY);
        if (!isConsole(h)) continue;
        std::ostream& stream = which == STD_OUTPUT_HANDLE ? std::cout : std::cerr;
        stream.flush();
        // Never freed: the streams are flushed at exit, after every destructor of ours.
        stream.rdbuf(new ConsoleBuf(h));
    }
}

}  // namespace saldex::platform
