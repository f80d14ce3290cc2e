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
    std::string SaldexURL;
    std::string OAuthClientID;
    std::string OAuthClientSecret;
    int64_t OAuthRedirectPort = kDefaultRedirectPort;
    std::string PohodaExe;
};

// Reads the settings once: environment, then the .env files, then the build's defaults.
// Never fails.
std::shared_ptr<const Config> Load();

std::string APIBase(const Config& c);
std::string AuthorizeURL(const Config& c);
std::string TokenURL(const Config& c);
std::string RegisterURL(const Config& c);
std::string LoginURL(const Config& c);
std::string RedirectURI(const Config& c);

// The values a build sets for its deployment.
struct BuildDefaults {
    std::string SaldexURL;
    std::string OAuthClientID;
    std::string OAuthClientSecret;
};
BuildDefaults buildDefaults();

// What Load reads, so that tests can give their own environment and files.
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
