#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace saldex::webui {

// One file of the built front-end, embedded in the program.
struct Asset {
    std::string_view bytes;
    std::string_view mimeType;
};

// The file at path relative to dist/ ("index.html", "assets/index-….js"), or nothing.
std::optional<Asset> find(std::string_view path);
// Every embedded path.
std::vector<std::string_view> paths();
// The type a browser needs for a file of this name; "application/octet-stream" for an
// extension the front-end does not use.
std::string_view mimeTypeFor(std::string_view path);

}  // namespace saldex::webui
