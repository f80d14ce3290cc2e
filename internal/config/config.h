#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saldex::config {

inline constexpr int64_t kDefaultRedirectPort = 8765;

struct Config {
    std::string saldexUrl;
    std::string oauthClientId;
    std::string oauthClientSecret;
    int64_t oauthRedirectPort = kDefaultRedirectPort;
    std::string pohodaExe;
    // Values left out because their text is not valid UTF-8, each a Czech sentence that
    // names the key and where it came from; the programs show them at start.
    std::vector<std::string> problems{};
};

// Reads the settings once: environment, then the .env files, then the build's defaults.
// Never fails.
std::shared_ptr<const Config> load();

std::string apiBase(const Config& c);
std::string authorizeUrl(const Config& c);
std::string tokenUrl(const Config& c);
std::string registerUrl(const Config& c);
std::string loginUrl(const Config& c);
std::string redirectUri(const Config& c);

// The values a build sets for its deployment.
struct BuildDefaults {
    std::string saldexUrl;
    std::string oauthClientId;
    std::string oauthClientSecret;
};
BuildDefaults buildDefaults();

// What load() reads, so that tests can give their own environment and files.
struct Sources {
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::vector<std::filesystem::path> envPaths;
    BuildDefaults defaults;
};
Sources processSources();
Config load(const Sources& src);

std::vector<std::filesystem::path> candidateEnvPaths();
// The keys of the .env files, the first definition winning; lines left out are told in problems.
std::map<std::string, std::string> loadDotEnv(const std::vector<std::filesystem::path>& paths,
                                              std::vector<std::string>* problems = nullptr);
// Adds the keys of one .env document that are not in out yet. A UTF-8 byte order mark at
// its start is skipped. A line that is not valid UTF-8 is read in the ANSI code page on
// Windows (Notepad's "ANSI"); elsewhere, or when that fails too, it is left out and, when
// it defines a key, told in problems naming the key, the line and source.
void readDotEnv(std::istream& in, std::map<std::string, std::string>& out, std::string_view source = ".env",
                std::vector<std::string>* problems = nullptr);

}  // namespace saldex::config
