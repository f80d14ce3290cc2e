#pragma once

#include <cstddef>
#include <string_view>

namespace saldex::webui {

// The generated table of frontend/dist (sorted by path).
struct EmbeddedFile {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace saldex::webui
