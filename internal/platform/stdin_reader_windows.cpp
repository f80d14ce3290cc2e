#include <windows.h>

#include <iterator>
#include <mutex>
#include <string_view>

#include "platform/stdin_reader.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

// A blocked read of a pipe or the console ends only by CancelSynchronousIo on its thread.
struct StdinReader::State {
    std::mutex mu;
    HANDLE reader = nullptr;  // the reading thread, while a read is under way
    bool stopped = false;
    wchar_t highSurrogate = 0;  // the first half of a pair that the last console read cut
};

namespace {

// What was typed on a console, as UTF-8 with "\n" line ends; nothing when the line starts
// with Ctrl+Z, the console's end of input. ReadFile would hand over the bytes of the
// console's input code page (852 for Czech), which are no UTF-8.
std::optional<std::string> consoleText(std::wstring_view typed, wchar_t& highSurrogate) {
    if (typed.starts_with(L'\x1A') && highSurrogate == 0) return std::nullopt;
    std::wstring w;
    w.reserve(typed.size() + 1);
    if (highSurrogate != 0) w += highSurrogate;
    highSurrogate = 0;
    for (size_t i = 0; i < typed.size(); ++i) {
        if (typed[i] == L'\r' && i + 1 < typed.size() && typed[i + 1] == L'\n') continue;
        w += typed[i];
    }
    if (!w.empty() && IS_HIGH_SURROGATE(w.back())) {
        highSurrogate = w.back();
        w.pop_back();
    }
    return narrow(w);
}

}  // namespace

StdinReader::StdinReader() : state_(std::make_unique<State>()) {}

StdinReader::~StdinReader() = default;

std::optional<std::string> StdinReader::read() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return std::nullopt;
    }
    {
        std::lock_guard lk(state_->mu);
        if (state_->stopped) {
            CloseHandle(self);
            return std::nullopt;
        }
        state_->reader = self;
    }
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    char buf[65536];
    wchar_t typed[16384];
    DWORD n = 0;
    BOOL ok = console ? ReadConsoleW(in, typed, static_cast<DWORD>(std::size(typed)), &n, nullptr)
                      : ReadFile(in, buf, sizeof buf, &n, nullptr);
    {
        std::lock_guard lk(state_->mu);
        state_->reader = nullptr;
        CloseHandle(self);
        if (state_->stopped) return std::nullopt;
    }
    if (!ok || n == 0) return std::nullopt;
    if (console) return consoleText(std::wstring_view(typed, n), state_->highSurrogate);
    return std::string(buf, n);
}

bool StdinReader::stop() {
    // The reader may be between announcing its read and entering ReadFile, where a cancel
    // finds nothing to end; it is repeated until the read has returned, for a second at most.
    for (int tries = 0; tries < 200; ++tries) {
        {
            std::lock_guard lk(state_->mu);
            state_->stopped = true;
            if (state_->reader == nullptr) return true;
            CancelSynchronousIo(state_->reader);
        }
        Sleep(5);
    }
    return false;
}

}  // namespace saldex::platform
