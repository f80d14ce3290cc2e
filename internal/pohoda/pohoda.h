#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"

namespace asio {
class io_context;
}

namespace saldex::pohoda {

// One mServer instance as Pohoda.exe lists it.
struct Instance {
    std::string name;
    bool running = false;
    std::string ico;
    std::string year;
    int64_t port = 0;  // 0: the listing gives none
    std::vector<std::string> uris;

    bool operator==(const Instance&) const = default;
};

void to_json(nlohmann::json& j, const Instance& in);
void from_json(const nlohmann::json& j, Instance& in);

// The POHODA installation the agent works with: where Pohoda.exe comes from (a configured
// path, the only one ever used when set, and the path the user last picked, both stored
// trimmed) and what it is asked. Thread-safe.
class Installation {
public:
    explicit Installation(std::string_view configured = {}, std::string_view saved = {});

    void setConfiguredExePath(std::string_view path);
    std::string configuredExePath() const;
    void setSavedExePath(std::string_view path);
    std::string savedExePath() const;

    // The path of Pohoda.exe: configured, remembered, then searched for.
    core::Result<std::string> locate() const;
    // Runs Pohoda.exe /http list:xml into a temporary file and reads the instances.
    core::Result<std::vector<Instance>> list(const core::Context& ctx) const;
    // Runs Pohoda.exe /http start NAME; the signal fires on io once that process has ended.
    core::Result<core::Signal> startBackground(asio::io_context& io, const std::string& name) const;

private:
    mutable std::mutex mu_;  // guards the two paths
    std::string configured_;
    std::string saved_;
};

// Checks a path that the user picked.
core::Result<void> validateExe(std::string_view path);

// The steps of the search.
std::vector<std::string> candidatePaths();
std::vector<std::string> stormwareBases();
// Pohoda.exe paths registered with Windows; empty elsewhere.
std::vector<std::string> defaultExeDirs();
// An entry that is not a folder exists at the path (links followed); false for a text that
// is not valid UTF-8.
bool fileExists(const std::string& path);
// Joins with the platform's separator and normalises ("..", ".", repeated and
// trailing separators); "" when a part is not valid UTF-8.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The steps of list(), open to tests, fuzzing and benchmarks.
core::Result<std::vector<Instance>> parseList(std::string_view bytes);
int64_t extractPort(std::string_view text);
void saveDebugXml(std::string_view bytes);

// A value in double quotes with backslash escapes, so names with quotes or control characters read unambiguously.
std::string quote(std::string_view s);

}  // namespace saldex::pohoda
