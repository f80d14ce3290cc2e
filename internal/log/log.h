#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace saldex::log {

enum class Level { info, warning, error };

// Appends whole lines to a file and, before a line would take it past maxBytes, moves it
// aside: file.1 … file.(keep-1), the oldest dropped, so at most keep files exist. Every
// line is flushed at once, so a crash loses none. Thread-safe. A file that cannot be
// written loses its lines; the program runs on.
class RotatingFile {
public:
    static constexpr std::uintmax_t kMaxBytes = 1 << 20;
    static constexpr int kKeep = 5;

    explicit RotatingFile(std::filesystem::path file, std::uintmax_t maxBytes = kMaxBytes, int keep = kKeep);
    // line without its end; a longer one than maxBytes is cut.
    void writeLine(std::string_view line);
    const std::filesystem::path& path() const { return file_; }

private:
    void rotateLocked();

    std::filesystem::path file_;
    std::uintmax_t maxBytes_;
    int keep_;
    std::mutex mu_;
    std::ofstream out_;
    bool opened_ = false;
    std::uintmax_t size_ = 0;
};

// The text with what looks like a secret replaced by "***": the value after a key such as
// token=, password:, "client_secret": …, an Authorization header's credentials, a URL's
// user info and query string. A step at the sink for what slips past the callers.
std::string redact(std::string_view text);

// The process's log file, agent.log in dir (created owner-only on the first line). The last
// call wins; lines go nowhere before the first.
void openFile(const std::filesystem::path& dir);
// Drops the log file when it is still the one opened for dir.
void closeFile(const std::filesystem::path& dir);
// The folder of the open log file; empty when none is open.
std::filesystem::path currentDir();

// One line "2026-01-31 12:00:00.123 [I] text" in the log file, secrets removed, one line
// however many the text has.
void write(Level level, std::string_view text);
inline void info(std::string_view text) { write(Level::info, text); }
inline void warning(std::string_view text) { write(Level::warning, text); }
inline void error(std::string_view text) { write(Level::error, text); }

}  // namespace saldex::log
