/*
 * Looks embedded files up by exact path and pairs their bytes with a content type taken from the
 * file name. Lookups binary-search the generated table, so they rely on its order by path.
 */
#include "webui/webui.h"

#include <algorithm>
#include <span>
#include <utility>

#include "webui/embedded_files.h"

namespace saldex::webui {

namespace {
std::span<const EmbeddedFile> files() { return {kEmbeddedFiles, kEmbeddedFileCount}; }
}  // namespace

std::string_view mimeTypeFor(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // The whole suffix must match: "x.js.map" ends in neither ".js" nor ".json" and falls through
    // to the default.
    for (const auto& [ext, type] : kTypes) {
        if (path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

std::optional<Asset> find(std::string_view path) {
    auto all = files();
    auto it = std::ranges::lower_bound(all, path, {}, &EmbeddedFile::path);
    // lower_bound gives the first path not below the wanted one: "index.htm" may land on
    // "index.html", so equality is checked too.
    if (it == all.end() || it->path != path) return std::nullopt;
    return Asset{{reinterpret_cast<const char*>(it->data), it->size}, mimeTypeFor(path)};
}

std::vector<std::string_view> paths() {
    std::vector<std::string_view> out;
    for (const auto& f : files()) out.push_back(f.path);
    return out;
}

}  // namespace saldex::webui
