#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace saldex::config {

inline constexpr int64_t kDefaultRedirectPort = 8765;

struct Config {
    std::string saldexUrl;
    std::string oauthClientId;
    std::string oauthClientSecret;
    int64_t oauthRedirectPort = kDefaultRedirectPort;
    std::string pohodaExe;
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
std::map<std::string, std::string> loadDotEnv(const std::vector<std::filesystem::path>& paths);
// Adds the keys of one .env document that are not in out yet.
void readDotEnv(std::istream& in, std::map<std::string, std::string>& out);

}  // namespace saldex::config
