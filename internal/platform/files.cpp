#include "platform/files.h"

#include "platform/environment.h"

namespace saldex::platform {

RegularFile::RegularFile(RegularFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() { close(); }

core::Result<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
    auto f = RegularFile::open(file);
    if (!f) return core::fail(f.error());
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        if (!n) return core::fail(n.error());
        if (*n == 0) return out;
        if (out.size() + *n > maxBytes) {
            return core::fail("soubor „" + pathToUtf8(file) + "\" je větší než " + std::to_string(maxBytes) + " bajtů");
        }
        out.append(buf, *n);
    }
}

}  // namespace saldex::platform
