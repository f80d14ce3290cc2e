#include <windows.h>

#include <mutex>

#include "platform/stdin_reader.h"

namespace saldex::platform {

// A blocked ReadFile on a pipe or the console ends only by CancelSynchronousIo on its thread.
struct StdinReader::State {
    std::mutex mu;
    HANDLE reader = nullptr;  // the reading thread, while a read is under way
    bool stopped = false;
};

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
    char buf[65536];
    DWORD n = 0;
    BOOL ok = ReadFile(in, buf, sizeof buf, &n, nullptr);
    {
        std::lock_guard lk(state_->mu);
        state_->reader = nullptr;
        CloseHandle(self);
        if (state_->stopped) return std::nullopt;
    }
    if (!ok || n == 0) return std::nullopt;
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
