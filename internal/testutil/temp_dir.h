#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/environment.h"

namespace saldex::testutil {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir() {
        // A name nobody else holds: create_directory fails for one that exists.
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto p = std::filesystem::temp_directory_path() / ("saldex-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(p)) path_ = p;
        }
        if (path_.empty()) throw std::runtime_error("no fresh temporary folder");
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A name that is not valid UTF-8 throws: a test gives only names of its own.
    std::filesystem::path operator/(const std::string& name) const { return path_ / platform::pathFromUtf8(name).value(); }

private:
    std::filesystem::path path_;
};

}  // namespace saldex::testutil
