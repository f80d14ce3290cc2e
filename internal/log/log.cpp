#include "log/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/strings.h"
#include "platform/files.h"

namespace saldex::log {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path file, std::uintmax_t maxBytes, int keep)
    : file_(std::move(file)), maxBytes_(maxBytes), keep_(keep < 1 ? 1 : keep) {}

namespace {

fs::path numbered(const fs::path& file, int n) {
    fs::path p = file;
    p += "." + std::to_string(n);
    return p;
}

// Cuts at a character's start, so a cut line stays UTF-8.
std::string_view cutUtf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
    return s.substr(0, max);
}

}  // namespace

void RotatingFile::rotateLocked() {
    out_.close();
    std::error_code ec;
    fs::remove(numbered(file_, keep_ - 1), ec);
    for (int n = keep_ - 2; n >= 1; --n) fs::rename(numbered(file_, n), numbered(file_, n + 1), ec);
    if (keep_ > 1)
        fs::rename(file_, numbered(file_, 1), ec);
    else
        fs::remove(file_, ec);
    opened_ = false;
}

void RotatingFile::writeLine(std::string_view line) {
    line = cutUtf8(line, maxBytes_ > 1 ? maxBytes_ - 1 : 0);
    std::lock_guard lock(mu_);
    if (!opened_) {
        // Owner-only: the lines name the user's companies and tunnels.
        if (!platform::makeDirsOwnerOnly(file_.parent_path())) return;
        std::error_code ec;
        auto existing = fs::file_size(file_, ec);
        size_ = ec ? 0 : existing;
        out_.clear();
        out_.open(file_, std::ios::binary | std::ios::app);
        if (!out_) return;
        opened_ = true;
    }
    if (size_ > 0 && size_ + line.size() + 1 > maxBytes_) {
        rotateLocked();
        out_.clear();
        out_.open(file_, std::ios::binary | std::ios::app);
        if (!out_) return;
        opened_ = true;
        // Not 0 when the file could not move (another process holds it on Windows): the
        // next line tries again.
        std::error_code ec;
        auto left = fs::file_size(file_, ec);
        size_ = ec ? 0 : left;
    }
    out_ << line << '\n';
    out_.flush();
    size_ += line.size() + 1;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valueEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == ',' || c == ';' || c == '"' ||
           c == '\'' || c == ')' || c == '}' || c == ']' || c == '>';
}

bool urlEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '>' || c == '<' ||
           c == ')' || c == ']' || c == '}' || c == '`';
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// A key whose value is a secret: the access and refresh tokens, the frp token and
// privilege key, passwords (also the mServer's), the OAuth client secret.
bool secretKey(std::string_view word) {
    static constexpr std::array<std::string_view, 8> kParts = {"token",  "password", "passwd", "secret",
                                                               "heslo",  "authorization", "key", "credential"};
    std::string w = lowered(word);
    for (auto part : kParts)
        if (w.find(part) != std::string::npos) return true;
    return core::equalFold(word, "pwd") || core::equalFold(word, "pass") || core::equalFold(word, "auth");
}

bool schemeWord(std::string_view word) {
    for (std::string_view scheme : {"bearer", "basic", "digest", "token"})
        if (core::equalFold(word, scheme)) return true;
    return false;
}

// Skips a value from i: quoted up to its closing quote, else up to a separator.
std::size_t skipValue(std::string_view s, std::size_t i) {
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        char q = s[i];
        std::size_t end = s.find(q, i + 1);
        return end == std::string_view::npos ? s.size() : end + 1;
    }
    while (i < s.size() && !valueEnd(s[i])) ++i;
    return i;
}

}  // namespace

std::string redact(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // A URL: its user info and query string go.
        if (s.compare(i, 3, "://") == 0) {
            out += "://";
            i += 3;
            std::size_t end = i;
            while (end < s.size() && !urlEnd(s[end])) ++end;
            std::string_view url = s.substr(i, end - i);
            std::size_t slash = url.find('/');
            std::size_t at = url.rfind('@', slash);
            if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
                out += "***@";
                url.remove_prefix(at + 1);
            }
            std::size_t q = url.find_first_of("?#");
            out += url.substr(0, q);
            if (q != std::string_view::npos) out += url[q] == '?' ? "?***" : "#***";
            i = end;
            continue;
        }
        if (!wordChar(s[i])) {
            out += s[i++];
            continue;
        }
        std::size_t start = i;
        while (i < s.size() && wordChar(s[i])) ++i;
        std::string_view word = s.substr(start, i - start);
        out += word;
        if (schemeWord(word) && !core::equalFold(word, "token") && i < s.size() && s[i] == ' ' && i + 1 < s.size() &&
            !valueEnd(s[i + 1])) {
            // "Bearer abc…" wherever it stands.
            out += " ***";
            i = skipValue(s, i + 1);
            continue;
        }
        // An OAuth code travels as code=… in a form; "code: 401" is no secret.
        bool oauthCode = core::equalFold(word, "code");
        if (!secretKey(word) && !oauthCode) continue;
        // key=value, key: value, "key": "value"
        std::size_t j = i;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
        while (j < s.size() && s[j] == ' ') ++j;
        if (j >= s.size() || (s[j] != '=' && (s[j] != ':' || oauthCode))) continue;
        ++j;
        while (j < s.size() && s[j] == ' ') ++j;
        if (j >= s.size() || (valueEnd(s[j]) && s[j] != '"' && s[j] != '\'')) continue;
        out += s.substr(i, j - i);
        std::size_t valueStart = j;
        std::size_t end = skipValue(s, j);
        // An Authorization value is a scheme and its credentials.
        std::string_view value = s.substr(valueStart, end - valueStart);
        if (schemeWord(value) && end < s.size() && s[end] == ' ') end = skipValue(s, end + 1);
        if (s[valueStart] == '"' || s[valueStart] == '\'')
            out += std::string(1, s[valueStart]) + "***" + s[valueStart];
        else
            out += "***";
        i = end;
    }
    return out;
}

namespace {

std::mutex sinkMu;
std::shared_ptr<RotatingFile> sink;

char levelLetter(Level l) {
    switch (l) {
    case Level::info: return 'I';
    case Level::warning: return 'W';
    case Level::error: return 'E';
    }
    return '?';
}

}  // namespace

void openFile(const fs::path& dir) {
    auto file = std::make_shared<RotatingFile>(dir / "agent.log");
    std::lock_guard lock(sinkMu);
    sink = std::move(file);
}

void closeFile(const fs::path& dir) {
    std::shared_ptr<RotatingFile> dropped;
    std::lock_guard lock(sinkMu);
    if (sink && sink->path().parent_path() == dir) dropped = std::move(sink);
}

fs::path currentDir() {
    std::lock_guard lock(sinkMu);
    return sink ? sink->path().parent_path() : fs::path();
}

void write(Level level, std::string_view text) {
    std::shared_ptr<RotatingFile> file;
    {
        std::lock_guard lock(sinkMu);
        file = sink;
    }
    if (!file) return;
    std::string clean = redact(text);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
    file->writeLine(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z [{}] {}", seconds, ms, levelLetter(level), clean));
}

}  // namespace saldex::log
