#include "platform/files.h"

#include <fstream>
#include <sstream>

namespace saldex::platform {

core::Result<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return core::fail("open " + file.string() + " failed");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return core::fail("read " + file.string() + " failed");
    return ss.str();
}

}  // namespace saldex::platform
