#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <istream>

#include "core/strings.h"
#include "platform/charset.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"

#ifndef SALDEX_DEFAULT_URL
#define SALDEX_DEFAULT_URL ""
#endif
#ifndef SALDEX_DEFAULT_CLIENT_ID
#define SALDEX_DEFAULT_CLIENT_ID ""
#endif
#ifndef SALDEX_DEFAULT_CLIENT_SECRET
#define SALDEX_DEFAULT_CLIENT_SECRET ""
#endif

namespace saldex::config {

namespace fs = std::filesystem;
using core::trimSpace;

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr const char* kFallbackClientId = "saldex-agent";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Hands an open file to the line reader in pieces, so that a .env is never held
// whole: its only size rule is the one on lines.
class FileBuf : public std::streambuf {
public:
    explicit FileBuf(platform::RegularFile& f) : f_(f) {}

protected:
    int_type underflow() override {
        auto n = f_.read(buf_, sizeof buf_);
        if (!n || *n == 0) return traits_type::eof();
        setg(buf_, buf_, buf_ + *n);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    platform::RegularFile& f_;
    char buf_[16384];
};

bool isBlank(const std::string& s) { return trimSpace(s).empty(); }

std::string_view trimQuotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// Decimal with an optional sign and nothing else; nullopt when it does not parse.
std::optional<int64_t> parseInt(const std::string& s) {
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        neg = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    uint64_t mag = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    if (mag > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
    return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// The key and value of a line that defines one: KEY=value, blanks around both and the
// value's quotes left out; nothing for a blank line, a comment or a line without "=".
std::optional<std::pair<std::string_view, std::string_view>> definition(std::string_view line) {
    std::string_view t = trimSpace(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{trimSpace(t.substr(0, eq)), trimQuotes(trimSpace(t.substr(eq + 1)))};
}

}  // namespace

void readDotEnv(std::istream& in, std::map<std::string, std::string>& out, std::string_view source,
                std::vector<std::string>* problems) {
    std::string line;
    for (size_t number = 1;; ++number) {
        line.clear();
        bool sawNewline = false;
        // The limit counts the line with its LF, as a 64 KiB line buffer would;
        // a longer line ends the reading of the file.
        char c;
        while (in.get(c)) {
            if (c == '\n') {
                if (line.size() + 1 > kMaxLine) return;
                sawNewline = true;
                break;
            }
            line.push_back(c);
            if (line.size() > kMaxLine) return;
        }
        if (!sawNewline && line.empty()) return;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Notepad's "UTF-8 with BOM" puts one before the first key.
        if (number == 1 && line.starts_with(kBom)) line.erase(0, kBom.size());
        if (!core::isValidUtf8(line)) {
            if (auto decoded = platform::decodeAnsiToUtf8(line)) {
                line = std::move(*decoded);
            } else {
                auto def = definition(line);
                if (problems && def && !out.contains(std::string(def->first))) {
                    problems->push_back("Hodnota " + core::escapeInvalidUtf8(def->first) + " na řádku " +
                                        std::to_string(number) + " souboru „" + core::escapeInvalidUtf8(source) +
                                        "\" není platný text UTF-8 a nepoužije se.");
                }
                if (!sawNewline) return;
                continue;
            }
        }
        if (auto def = definition(line)) out.try_emplace(std::string(def->first), std::string(def->second));
        if (!sawNewline) return;
    }
}

BuildDefaults buildDefaults() {
    return {SALDEX_DEFAULT_URL, SALDEX_DEFAULT_CLIENT_ID, SALDEX_DEFAULT_CLIENT_SECRET};
}

std::vector<fs::path> candidateEnvPaths() {
    std::vector<fs::path> paths;
    if (auto exe = platform::executablePath()) paths.push_back(exe->parent_path() / ".env");
    if (auto wd = platform::workingDir()) paths.push_back(*wd / ".env");
    return paths;
}

std::map<std::string, std::string> loadDotEnv(const std::vector<fs::path>& paths, std::vector<std::string>* problems) {
    std::map<std::string, std::string> values;
    for (const auto& p : paths) {
        // A FIFO or a device in the place of a .env is as unreadable as a missing file.
        auto file = platform::RegularFile::open(p);
        if (!file) continue;
        FileBuf buf(*file);
        std::istream in(&buf);
        readDotEnv(in, values, platform::pathToUtf8(p), problems);
    }
    return values;
}

Sources processSources() {
    Sources s;
    s.getenv = platform::getEnv;
    s.envPaths = candidateEnvPaths();
    s.defaults = buildDefaults();
    return s;
}

Config load(const Sources& src) {
    Config c;
    auto dotenv = loadDotEnv(src.envPaths, &c.problems);
    // Only Linux hands over an environment that is not UTF-8; Windows converts it from UTF-16.
    auto fromEnv = [&](const std::string& key) {
        std::string v = src.getenv ? src.getenv(key).value_or("") : "";
        if (core::isValidUtf8(v)) return v;
        c.problems.push_back("Hodnota proměnné prostředí " + key + " není platný text UTF-8 a nepoužije se.");
        return std::string();
    };
    auto fromFile = [&](const std::string& key) {
        auto it = dotenv.find(key);
        return it == dotenv.end() ? std::string() : it->second;
    };
    auto firstNonBlank = [](std::initializer_list<std::string> candidates) {
        for (const auto& c : candidates) {
            if (!isBlank(c)) return c;
        }
        return std::string();
    };

    c.saldexUrl = firstNonBlank({fromEnv("SALDEX_URL"), fromFile("SALDEX_URL"), src.defaults.saldexUrl});
    while (!c.saldexUrl.empty() && c.saldexUrl.back() == '/') c.saldexUrl.pop_back();
    c.oauthClientId = firstNonBlank(
        {fromEnv("OAUTH_CLIENT_ID"), fromFile("OAUTH_CLIENT_ID"), src.defaults.oauthClientId, kFallbackClientId});
    c.oauthClientSecret = firstNonBlank(
        {fromEnv("OAUTH_CLIENT_SECRET"), fromFile("OAUTH_CLIENT_SECRET"), src.defaults.oauthClientSecret});
    std::string port = firstNonBlank({fromEnv("OAUTH_REDIRECT_PORT"), fromFile("OAUTH_REDIRECT_PORT")});
    if (auto p = parseInt(port); p && *p > 0) c.oauthRedirectPort = *p;
    c.pohodaExe = firstNonBlank({fromEnv("POHODA_EXE"), fromFile("POHODA_EXE")});
    return c;
}

std::shared_ptr<const Config> load() { return std::make_shared<const Config>(load(processSources())); }

std::string apiBase(const Config& c) { return c.saldexUrl + "/api/v1"; }
std::string authorizeUrl(const Config& c) { return c.saldexUrl + "/authorize"; }
std::string tokenUrl(const Config& c) { return c.saldexUrl + "/token"; }
std::string registerUrl(const Config& c) { return c.saldexUrl + "/register"; }
std::string loginUrl(const Config& c) { return c.saldexUrl + "/login"; }
std::string redirectUri(const Config& c) {
    return "http://127.0.0.1:" + std::to_string(c.oauthRedirectPort) + "/callback";
}

}  // namespace saldex::config
