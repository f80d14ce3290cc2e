#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace saldex::app {

// The content of state.json.
struct PersistedState {
    // nullopt is written as null: never had an entry, or reset.
    std::optional<std::vector<int64_t>> activeTunnels;
    bool autostartInitialized = false;
    std::string pohodaExePath;  // left out of the file when empty

    bool operator==(const PersistedState&) const = default;
};

// Pretty-printed with two spaces, keys in fixed order, no newline at the end.
std::string encodeState(const PersistedState& st);
// Anything that is not a JSON object of the expected shape decodes as the empty state.
PersistedState decodeState(const std::string& text);
// The state in the file. Never fails: a file that is missing, not a regular
// file (a FIFO would hang every command), over 1 MiB or not valid reads as the
// empty state.
PersistedState readStateFile(const std::filesystem::path& file);

}  // namespace saldex::app
